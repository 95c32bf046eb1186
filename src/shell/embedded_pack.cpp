// Links the front-end pack written by the build's pack step into the program.
#ifndef OTL_FRONTEND_PACK
#error "OTL_FRONTEND_PACK must name the pack file"
#endif
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global otl_frontend_pack_start\n"
    "otl_frontend_pack_start:\n"
    ".incbin \"" OTL_FRONTEND_PACK "\"\n"
    ".global otl_frontend_pack_end\n"
    "otl_frontend_pack_end:\n"
    ".byte 0\n"
    ".previous\n");
