# Turns a text file into a C++ source defining one string constant.
file(READ ${INPUT} content)
set(delim "OTL_RAW_")
file(WRITE ${OUTPUT} "extern const char* const ${NAME};\nconst char* const ${NAME} = R\"${delim}(${content})${delim}\";\n")
