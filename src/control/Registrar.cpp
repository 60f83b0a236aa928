/*
 * Applies a registry script in two passes: a Tokenizer splits the text into words and expands
 * %NAME% replacements, a Parser builds a tree of ScriptRoot and ScriptNode entries from those
 * words, and RegisterEntries or UnregisterEntries then walk the tree and write to the registry.
 * The whole script is parsed before the first write, so a syntax error changes nothing.
 * ApplyRegistryResource only turns a UTF-8 resource into wide text and hands it to
 * ApplyRegistryScript.
 */
#include "control/Registrar.h"

#include <cwctype>
#include <memory>

namespace {

// One script entry. A Key node may carry its default value (hasData) and child entries; a Value
// node is a named value, always has data and never has children, because the parser rejects "{"
// after it.
struct ScriptNode {
    enum class Kind { Key, Value };
    enum class Flag { None, NoRemove, ForceRemove, Delete };
    Kind kind = Kind::Key;
    Flag flag = Flag::None;
    std::wstring name;
    bool hasData = false;
    DWORD type = REG_SZ;
    std::wstring text;  // REG_SZ / REG_EXPAND_SZ data
    DWORD number = 0;   // REG_DWORD data
    std::vector<ScriptNode> children;
};

// key is one of the four predefined roots from RootKey; it is never opened or closed here.
struct ScriptRoot {
    HKEY key;
    std::vector<ScriptNode> children;
};

// The single result for every malformed script: bad token, unknown root, keyword or type, missing
// brace, unknown replacement or too deep nesting.
const HRESULT kSyntaxError = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    return _wcsicmp(a.c_str(), b) == 0;
}

struct Token {
    std::wstring text;
    bool quoted = false;
};

// Splits the script into white-space separated tokens, expanding replacements.
class Tokenizer {
public:
    // script and replacements are held by reference, so both must outlive the Tokenizer; the
    // Parser creates and uses it within one expression in ApplyRegistryScript.
    Tokenizer(const std::wstring& script, const RegistryReplacements& replacements)
        : script_(script), replacements_(replacements) {
        // Editors often save a script as UTF-8 with a byte-order mark; it is not part of it.
        if (!script_.empty() && script_[0] == L'\xFEFF')
            pos_ = 1;
    }

    // False at the end of the script; error_ is set on a malformed token.
    bool Next(Token& token) {
        while (pos_ < script_.size() && std::iswspace(script_[pos_]))
            ++pos_;
        if (pos_ >= script_.size())
            return false;
        token = Token();
        std::wstring raw;
        // Quoted token: two quotes in a row give one, so 'it''s' yields it's; a script that ends
        // inside the quotes sets error_.
        if (script_[pos_] == L'\'') {
            token.quoted = true;
            ++pos_;
            for (;;) {
                if (pos_ >= script_.size()) {
                    error_ = true;
                    return false;
                }
                if (script_[pos_] == L'\'') {
                    if (pos_ + 1 < script_.size() && script_[pos_ + 1] == L'\'') {
                        raw += L'\'';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                raw += script_[pos_++];
            }
        } else {
            // An unquoted token runs to the next white space, so braces must stand apart: "Key{"
            // is one token naming a key.
            while (pos_ < script_.size() && !std::iswspace(script_[pos_]))
                raw += script_[pos_++];
        }
        // Expansion runs on quoted and unquoted tokens alike, after the quotes are removed.
        if (!Expand(raw, token.text)) {
            error_ = true;
            return false;
        }
        return true;
    }

    bool Failed() const { return error_; }

private:
    // Replaces each %NAME% by the first replacement whose name matches without case; %% gives one
    // %. Example: with MODULE mapped to C:\a.dll, "x%MODULE%" gives "x C:\a.dll" without the
    // space, "100%%" gives "100%", and "%X" without a closing % or an unknown name fails.
    bool Expand(const std::wstring& raw, std::wstring& out) const {
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != L'%') {
                out += raw[i];
                continue;
            }
            size_t close = raw.find(L'%', i + 1);
            if (close == std::wstring::npos)
                return false;
            std::wstring name = raw.substr(i + 1, close - i - 1);
            if (name.empty()) {
                out += L'%';
            } else {
                bool found = false;
                for (const auto& r : replacements_) {
                    if (EqualsNoCase(name, r.first.c_str())) {
                        out += r.second;
                        found = true;
                        break;
                    }
                }
                if (!found)
                    return false;
            }
            // Resume after the closing %, so its text is never copied.
            i = close;
        }
        return true;
    }

    const std::wstring& script_;
    const RegistryReplacements& replacements_;
    size_t pos_ = 0;
    bool error_ = false;
};

class Parser {
public:
    Parser(const std::wstring& script, const RegistryReplacements& replacements)
        : tokens_(script, replacements) {}

    // Advance returns false both at the end and on a tokenizer error; Failed tells them apart
    // after the loop.
    HRESULT Parse(std::vector<ScriptRoot>& roots) {
        Token token;
        while (Advance(token)) {
            ScriptRoot root{RootKey(token.text), {}};
            if (!root.key)
                return kSyntaxError;
            if (!Advance(token) || !IsPunct(token, L"{"))
                return kSyntaxError;
            HRESULT hr = ParseBlock(root.children, 0);
            if (FAILED(hr))
                return hr;
            roots.push_back(std::move(root));
        }
        return tokens_.Failed() ? kSyntaxError : S_OK;
    }

private:
    // The root's block has depth 0, so blocks at depths 0 to 32 are accepted and a block at depth
    // 33 fails, which bounds the recursion of ParseBlock.
    static constexpr int kMaxDepth = 32;

    // One-token lookahead: ParseBlock reads the token after a name to see whether "=" or "{"
    // follows, and pushes it back when it starts the next entry.
    bool Advance(Token& token) {
        if (pushed_) {
            token = pushedToken_;
            pushed_ = false;
            return true;
        }
        return tokens_.Next(token);
    }
    void PushBack(const Token& token) {
        pushedToken_ = token;
        pushed_ = true;
    }
    // A quoted "{", "}" or "=" is a name or data, never punctuation.
    static bool IsPunct(const Token& token, const wchar_t* text) {
        return !token.quoted && token.text == text;
    }

    static HKEY RootKey(const std::wstring& name) {
        if (EqualsNoCase(name, L"HKCR") || EqualsNoCase(name, L"HKEY_CLASSES_ROOT"))
            return HKEY_CLASSES_ROOT;
        if (EqualsNoCase(name, L"HKCU") || EqualsNoCase(name, L"HKEY_CURRENT_USER"))
            return HKEY_CURRENT_USER;
        if (EqualsNoCase(name, L"HKLM") || EqualsNoCase(name, L"HKEY_LOCAL_MACHINE"))
            return HKEY_LOCAL_MACHINE;
        if (EqualsNoCase(name, L"HKU") || EqualsNoCase(name, L"HKEY_USERS"))
            return HKEY_USERS;
        return nullptr;
    }

    // Parses entries up to and including the closing brace.
    HRESULT ParseBlock(std::vector<ScriptNode>& entries, int depth) {
        if (depth > kMaxDepth)
            return kSyntaxError;
        Token token;
        for (;;) {
            if (!Advance(token))
                return kSyntaxError;
            if (IsPunct(token, L"}"))
                return S_OK;
            ScriptNode node;
            // Keywords count only unquoted; 'Delete' in quotes names a key. After a flag the next
            // token is always taken as the name, so "NoRemove val" is a key named val.
            if (!token.quoted) {
                if (EqualsNoCase(token.text, L"NoRemove")) {
                    node.flag = ScriptNode::Flag::NoRemove;
                } else if (EqualsNoCase(token.text, L"ForceRemove")) {
                    node.flag = ScriptNode::Flag::ForceRemove;
                } else if (EqualsNoCase(token.text, L"Delete")) {
                    node.flag = ScriptNode::Flag::Delete;
                } else if (EqualsNoCase(token.text, L"val")) {
                    node.kind = ScriptNode::Kind::Value;
                }
                if (node.flag != ScriptNode::Flag::None || node.kind == ScriptNode::Kind::Value) {
                    if (!Advance(token))
                        return kSyntaxError;
                }
            }
            if (!token.quoted && (token.text == L"{" || token.text == L"}" || token.text == L"="))
                return kSyntaxError;
            // An empty name is allowed for a value ('' addresses the default value) but not for a
            // key.
            if (token.text.empty() && node.kind == ScriptNode::Kind::Key)
                return kSyntaxError;
            node.name = token.text;

            if (!Advance(token))
                return kSyntaxError;
            if (IsPunct(token, L"=")) {
                HRESULT hr = ParseData(node);
                if (FAILED(hr))
                    return hr;
                if (!Advance(token))
                    return kSyntaxError;
            } else if (node.kind == ScriptNode::Kind::Value) {
                return kSyntaxError;
            }
            if (IsPunct(token, L"{")) {
                if (node.kind == ScriptNode::Kind::Value)
                    return kSyntaxError;
                HRESULT hr = ParseBlock(node.children, depth + 1);
                if (FAILED(hr))
                    return hr;
            } else {
                PushBack(token);
            }
            entries.push_back(std::move(node));
        }
    }

    // Reads exactly two tokens, type then data. For d, wcstoul with base 0 accepts decimal, 0x hex
    // and leading-0 octal: "16", "0x10" and "020" all give 16; any trailing character fails.
    HRESULT ParseData(ScriptNode& node) {
        Token type, data;
        if (!Advance(type) || !Advance(data))
            return kSyntaxError;
        node.hasData = true;
        if (EqualsNoCase(type.text, L"s")) {
            node.type = REG_SZ;
            node.text = data.text;
        } else if (EqualsNoCase(type.text, L"e")) {
            node.type = REG_EXPAND_SZ;
            node.text = data.text;
        } else if (EqualsNoCase(type.text, L"d")) {
            node.type = REG_DWORD;
            wchar_t* end = nullptr;
            unsigned long value = wcstoul(data.text.c_str(), &end, 0);
            if (data.text.empty() || !end || *end != L'\0')
                return kSyntaxError;
            node.number = static_cast<DWORD>(value);
        } else {
            return kSyntaxError;
        }
        return S_OK;
    }

    Tokenizer tokens_;
    Token pushedToken_;
    bool pushed_ = false;
};

// Lets UniqueKey close the subkeys this code opens on every return path; roots are never wrapped.
struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

HRESULT FromWin32(LONG error) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}
// The thread's last error as a failure; E_FAIL when a call failed without setting one, so
// that the failure is never reported as S_OK.
HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}
bool IsMissing(LONG error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A null valueName writes the key's default value. Strings are stored with their terminator: "abc"
// is (3 + 1) × 2 = 8 bytes.
HRESULT SetData(HKEY key, const ScriptNode& node, const wchar_t* valueName) {
    LONG error;
    if (node.type == REG_DWORD) {
        error = RegSetValueExW(key, valueName, 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&node.number), sizeof(node.number));
    } else {
        DWORD bytes = static_cast<DWORD>((node.text.size() + 1) * sizeof(wchar_t));
        error = RegSetValueExW(key, valueName, 0, node.type,
                               reinterpret_cast<const BYTE*>(node.text.c_str()), bytes);
    }
    return FromWin32(error);
}

// Writes entries in script order and stops at the first failure, keeping what was already written.
// RegCreateKeyExW opens an existing key as it is, so only ForceRemove starts from an empty key; a
// missing tree to delete is not an error.
HRESULT RegisterEntries(HKEY parent, const std::vector<ScriptNode>& entries) {
    for (const ScriptNode& node : entries) {
        if (node.kind == ScriptNode::Kind::Value) {
            HRESULT hr = SetData(parent, node, node.name.c_str());
            if (FAILED(hr))
                return hr;
            continue;
        }
        if (node.flag == ScriptNode::Flag::ForceRemove || node.flag == ScriptNode::Flag::Delete) {
            LONG error = RegDeleteTreeW(parent, node.name.c_str());
            if (error != ERROR_SUCCESS && !IsMissing(error))
                return FromWin32(error);
            if (node.flag == ScriptNode::Flag::Delete)
                continue;
        }
        HKEY raw = nullptr;
        LONG error = RegCreateKeyExW(parent, node.name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE,
                                     nullptr, &raw, nullptr);
        if (error != ERROR_SUCCESS)
            return FromWin32(error);
        UniqueKey key(raw);
        if (node.hasData) {
            HRESULT hr = SetData(key.get(), node, nullptr);
            if (FAILED(hr))
                return hr;
        }
        HRESULT hr = RegisterEntries(key.get(), node.children);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Children are handled before their parent, so a key the script created becomes empty of subkeys
// and can then be deleted. A plain key's default value goes with the key rather than being deleted
// on its own.
HRESULT UnregisterEntries(HKEY parent, const std::vector<ScriptNode>& entries) {
    for (const ScriptNode& node : entries) {
        if (node.kind == ScriptNode::Kind::Value) {
            LONG error = RegDeleteValueW(parent, node.name.c_str());
            if (error != ERROR_SUCCESS && !IsMissing(error))
                return FromWin32(error);
            continue;
        }
        if (node.flag == ScriptNode::Flag::ForceRemove || node.flag == ScriptNode::Flag::Delete) {
            LONG error = RegDeleteTreeW(parent, node.name.c_str());
            if (error != ERROR_SUCCESS && !IsMissing(error))
                return FromWin32(error);
            continue;
        }
        HKEY raw = nullptr;
        LONG error = RegOpenKeyExW(parent, node.name.c_str(), 0, KEY_READ | KEY_WRITE, &raw);
        if (IsMissing(error))
            continue;
        if (error != ERROR_SUCCESS)
            return FromWin32(error);
        // Values left in the key do not keep it: only the subkey count is checked below.
        UniqueKey key(raw);
        HRESULT hr = UnregisterEntries(key.get(), node.children);
        if (FAILED(hr))
            return hr;
        if (node.flag == ScriptNode::Flag::NoRemove)
            continue;
        DWORD subkeys = 0;
        error = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
        // The handle is closed before the key is deleted through its parent.
        key.reset();
        // When the query fails, or another program added subkeys, the key is kept and
        // unregistering still succeeds.
        if (error == ERROR_SUCCESS && subkeys == 0) {
            error = RegDeleteKeyW(parent, node.name.c_str());
            if (error != ERROR_SUCCESS && !IsMissing(error))
                return FromWin32(error);
        }
    }
    return S_OK;
}

}  // namespace

HRESULT ApplyRegistryScript(const std::wstring& script, bool doRegister,
                            const RegistryReplacements& replacements) {
    std::vector<ScriptRoot> roots;
    // Building strings and vectors may throw; errors are turned into HRESULTs here so none leave
    // the function.
    try {
        HRESULT hr = Parser(script, replacements).Parse(roots);
        if (FAILED(hr))
            return hr;
        for (const ScriptRoot& root : roots) {
            hr = doRegister ? RegisterEntries(root.key, root.children)
                            : UnregisterEntries(root.key, root.children);
            if (FAILED(hr))
                return hr;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
    return S_OK;
}

HRESULT ApplyRegistryResource(HMODULE module, UINT resourceId, bool doRegister,
                              const RegistryReplacements& replacements) {
    // The resource text need not be terminated: its size from SizeofResource bounds the
    // conversion.
    HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(resourceId), L"REGISTRY");
    if (!info)
        return LastErrorResult();
    DWORD size = SizeofResource(module, info);
    HGLOBAL handle = LoadResource(module, info);
    const char* bytes = handle ? static_cast<const char*>(LockResource(handle)) : nullptr;
    if (!bytes)
        return LastErrorResult();
    // An empty resource is a script with no roots and succeeds without writing.
    if (size == 0)
        return S_OK;
    try {
        // The first call only measures; the string is sized to exactly that many characters and
        // filled by the second call.
        int chars = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), nullptr, 0);
        if (chars <= 0)
            return kSyntaxError;
        std::wstring script(static_cast<size_t>(chars), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), &script[0], chars);
        return ApplyRegistryScript(script, doRegister, replacements);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
