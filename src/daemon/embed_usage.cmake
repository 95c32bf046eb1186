# Writes the usage text as a C++ raw string so the program prints the file byte for byte.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "R\"otldusage(${text})otldusage\"\n")
