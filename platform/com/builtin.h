// The platform's own COM classes (graph, mapper, clock, platform filters) register here, from
// static initialisers in the platform library; CoCreateInstance and CoGetClassObject look in this
// table before they consult the registry for in-process servers.
#pragma once

#include "qev/com.h"

namespace QevPlatform {

// Same contract as a module's creation function: null ppv gives E_POINTER, *ppv is cleared
// first, aggregation is refused with CLASS_E_NOAGGREGATION unless the class supports it.
using CreateFn = HRESULT (*)(IUnknown* pUnkOuter, REFIID riid, void** ppv);

void RegisterBuiltinClass(const CLSID& clsid, CreateFn create);

// Finds a registered class; null when the class is not one of the platform's own.
CreateFn FindBuiltinClass(const CLSID& clsid);

}  // namespace QevPlatform

// Registers a class from a source file of the platform library:
//   QEV_BUILTIN_CLASS(CLSID_FileWriter, CreateFileWriter);
#define QEV_BUILTIN_CLASS_CAT2(a, b) a##b
#define QEV_BUILTIN_CLASS_CAT(a, b) QEV_BUILTIN_CLASS_CAT2(a, b)
#define QEV_BUILTIN_CLASS(clsid, fn)                                                             \
    namespace {                                                                                  \
    const bool QEV_BUILTIN_CLASS_CAT(s_builtin_, __LINE__) =                                     \
        (::QevPlatform::RegisterBuiltinClass(clsid, fn), true);                                  \
    }
