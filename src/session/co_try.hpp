#pragma once
// OTL_CO_TRY and OTL_CO_ASSIGN now live in core beside OTL_TRY; this header remains only until
// the last file that names it includes otl/core/result.hpp instead.
#include "otl/core/result.hpp"
