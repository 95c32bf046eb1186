/*
 * Checks when PoisonMutex becomes unusable: an exception that unwinds a held guard makes the next
 * lock() fail with the constructor's text, while a normal release does not.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "otl/core/lock.hpp"

using namespace otl;

TEST(PoisonMutex, HolderLeavingByExceptionPoisonsTheLock) {
  PoisonMutex<int> lock("Store lock poisoned", 1);
  {
    auto g = lock.lock();
    ASSERT_TRUE(g.ok());
    **g = 2;
  }
  try {
    auto g = lock.lock();
    **g = 3;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto again = lock.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Store lock poisoned");
}

TEST(PoisonMutex, GuardCreatedDuringUnwindingDoesNotPoison) {
  PoisonMutex<int> lock("poisoned");
  struct Releaser {
    PoisonMutex<int>* l;
    ~Releaser() {
      // This guard is created with the exception already in flight, so its release must count as
      // normal.
      auto g = l->lock();  // taken and released while an exception is in flight
    }
  };
  try {
    Releaser r{&lock};
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(lock.lock().ok());
}
