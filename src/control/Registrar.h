// Applies registry scripts kept as "REGISTRY" resources.
//
// Script syntax: a root key name (HKCR, HKCU, HKLM, HKU or their long forms) followed by a
// block "{ ... }" of entries. An entry is
//     [NoRemove | ForceRemove | Delete] name [= type 'data'] [{ entries }]
// or a named value
//     val name = type 'data'
// with type s (string), e (expandable string) or d (32-bit number). Names and data are
// separated by white space and may be quoted with single quotes ('' is one quote). %NAME%
// is replaced from the replacement table, %% gives one %.
//
// Registering creates every key and value; ForceRemove deletes the key's tree first and
// Delete only deletes it. Unregistering deletes named values and ForceRemove and Delete keys
// with their trees, deletes plain keys once the script's subkeys are gone and they have no
// others, and keeps NoRemove keys while descending into them. A leading byte-order mark is
// skipped.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

using RegistryReplacements = std::vector<std::pair<std::wstring, std::wstring>>;

// Parses the whole script first, then applies it; returns the first failure as an HRESULT
// (a parse error writes nothing; a write failure leaves what was written before it).
HRESULT ApplyRegistryScript(const std::wstring& script, bool doRegister,
                            const RegistryReplacements& replacements);

// Loads the "REGISTRY" resource id of module (narrow text, UTF-8 or ASCII) and applies it.
HRESULT ApplyRegistryResource(HMODULE module, UINT resourceId, bool doRegister,
                              const RegistryReplacements& replacements);
