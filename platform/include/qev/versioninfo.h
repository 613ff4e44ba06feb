// Records the product version in a deliverable, where GetFileVersionInfoW finds it: one use of
// QEV_VERSION_INFO() at namespace scope in one source file of each program and module.
#pragma once

#include "qev/win32.h"

#ifndef QEV_VERSION_MAJOR
#define QEV_VERSION_MAJOR 1
#define QEV_VERSION_MINOR 0
#define QEV_VERSION_BUILD 4
#define QEV_VERSION_REVISION 0
#endif

#define QEV_VERSION_MS ((static_cast<DWORD>(QEV_VERSION_MAJOR) << 16) | QEV_VERSION_MINOR)
#define QEV_VERSION_LS ((static_cast<DWORD>(QEV_VERSION_BUILD) << 16) | QEV_VERSION_REVISION)

// The record lives in its own ELF section, ".qev_version", so the reader can find it by name.
#define QEV_VERSION_INFO()                                                                       \
    namespace {                                                                                  \
    [[gnu::used, gnu::section(".qev_version")]] const VS_FIXEDFILEINFO s_qevVersionInfo = {      \
        0xFEEF04BDu, 0x00010000u, QEV_VERSION_MS, QEV_VERSION_LS, QEV_VERSION_MS, QEV_VERSION_LS, \
        0x3Fu, 0u, 0x00040004u, 1u, 0u, 0u, 0u};                                                 \
    }
