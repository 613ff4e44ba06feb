// Records the product version in a deliverable, where GetFileVersionInfoW finds it: one use of
// QEV_VERSION_INFO() at namespace scope in one source file of each program and module.
#pragma once

#include "qev/win32.h"

// The build defines the four parts from the project's version; there is no second spelling here.
#if !defined(QEV_VERSION_MAJOR) || !defined(QEV_VERSION_MINOR) || !defined(QEV_VERSION_BUILD) ||                       \
    !defined(QEV_VERSION_REVISION)
#error "QEV_VERSION_MAJOR, _MINOR, _BUILD and _REVISION come from the build's project version"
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
