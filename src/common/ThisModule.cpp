/*
 * Finds the module that holds this code through one of its own addresses, with or without taking a
 * reference on it.
 */
#include "common/ThisModule.h"

namespace {

HMODULE ModuleOfThisCode(DWORD flags) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | flags,
                              reinterpret_cast<LPCWSTR>(&ModuleOfThisCode), &module)) {
        return nullptr;
    }
    return module;
}

}  // namespace

HMODULE ThisModule() {
    return ModuleOfThisCode(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
}

HMODULE HoldThisModule() {
    // Without the unchanged-count flag, the call adds a reference that the caller must free.
    return ModuleOfThisCode(0);
}
