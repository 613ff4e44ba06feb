// The table of the platform's own classes. It fills from static initialisers of the library's
// source files, in whatever order the linker runs them, so it lives in a function-local static
// that exists before the first registration asks for it.
#include "com/builtin.h"

#include <mutex>
#include <utility>
#include <vector>

namespace QevPlatform {

namespace {

struct BuiltinTable {
    std::mutex lock;
    std::vector<std::pair<CLSID, CreateFn>> classes;
};

BuiltinTable& Table()
{
    static auto* t = new BuiltinTable(); // never destroyed: objects may be created during exit
    return *t;
}

} // namespace

void RegisterBuiltinClass(const CLSID& clsid, CreateFn create)
{
    BuiltinTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto& c : t.classes)
        if (c.first == clsid) {
            c.second = create;
            return;
        }
    t.classes.emplace_back(clsid, create);
}

CreateFn FindBuiltinClass(const CLSID& clsid)
{
    BuiltinTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    for (const auto& c : t.classes)
        if (c.first == clsid)
            return c.second;
    return nullptr;
}

} // namespace QevPlatform
