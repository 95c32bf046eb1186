# Writes a text file as a C++ raw string so the program prints it byte for byte.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "R\"otlmcptext(${text})otlmcptext\"\n")
