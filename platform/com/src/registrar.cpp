// The registrar: runs registry scripts of the text form ATL servers carry.
//
//   script   := root*
//   root     := (HKCR | HKEY_CLASSES_ROOT | HKLM | HKEY_LOCAL_MACHINE) '{' body '}'
//   body     := (key | 'val' name '=' value)*
//   key      := ['NoRemove' | 'ForceRemove'] name ['=' value] ['{' body '}']
//   value    := 's' text | 'd' number | 'b' hexbytes
//
// Tokens are separated by blanks; a quoted token 'like this' may hold blanks
// and writes a quote as ''. %NAME% in any token is replaced ("%%" is a %);
// an unknown name makes the script malformed. Keywords ignore case.
#include "com_private.h"

#include <atlbase.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <strings.h>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrelcom {

namespace {

std::mutex faultLock;
LONG faultError = ERROR_SUCCESS; // guarded by faultLock
DWORD faultAfter = 0;            // guarded by faultLock: writes still allowed

} // namespace

// Asked before each value or key that registration writes. The error is not used up when returned:
// with faultAfter at 2, two calls succeed and the third and later ones fail, until
// OstrelComFailRegistrarWrites sets other values.
LONG RegistrarWriteFault() {
    std::lock_guard<std::mutex> guard(faultLock);
    if (faultError == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    if (faultAfter > 0) {
        --faultAfter;
        return ERROR_SUCCESS;
    }
    return faultError;
}

} // namespace ostrelcom

// Both fields change under one lock, so a running registration never sees the new error with the
// old count. ERROR_SUCCESS as `error` turns the failures off, whatever the count.
extern "C" void OstrelComFailRegistrarWrites(LONG error, DWORD afterWrites) {
    std::lock_guard<std::mutex> guard(ostrelcom::faultLock);
    ostrelcom::faultError = error;
    ostrelcom::faultAfter = afterWrites;
}

namespace ATL {

namespace {

struct Token {
    std::string text;
    // Keeps a quoted '{' or 'val' from being read as punctuation or a keyword, so that such words
    // can still serve as names.
    bool quoted = false;
};

struct ValueSpec {
    std::string name; // empty with isDefault: the key's default value
    DWORD type = REG_SZ;
    // The bytes exactly as the registry gets them; for REG_SZ they include the terminating zero.
    std::vector<BYTE> data;
};

// ForceRemove deletes the whole tree both before registering and when unregistering. NoRemove
// matters only when unregistering, where the key itself stays; registration treats it like None.
enum class KeyFlag { None, NoRemove, ForceRemove };

struct KeyNode {
    KeyFlag flag = KeyFlag::None;
    std::string name;
    HKEY root = nullptr; // the predefined key of a root node
    // Tells a key without a default value from one written as `= s ''`, whose default is set to
    // the empty string.
    bool hasDefault = false;
    ValueSpec defaultValue;
    std::vector<ValueSpec> values;
    std::vector<KeyNode> children;
};

bool SameWord(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Works in two passes: Tokenize splits the script and replaces names, then Parse and ParseBody
// descend through the tokens with at_ as the shared cursor. Neither tokens_ nor at_ is reset, so a
// Parser serves for one script, and the replacements it refers to must outlive it.
class Parser {
public:
    explicit Parser(const std::vector<std::pair<std::string, std::string>>& replacements)
        : replacements_(replacements) {}

    // False means malformed; `roots` may then already hold the roots parsed before the error, so
    // the caller must not use them. A script with no tokens is valid and yields no roots.
    bool Parse(const char* script, std::vector<KeyNode>* roots) {
        if (!Tokenize(script))
            return false;
        while (at_ < tokens_.size()) {
            KeyNode root;
            // The reference stays valid because tokens_ no longer changes once Tokenize has
            // returned.
            const Token& name = tokens_[at_++];
            if (name.quoted)
                return false;
            if (SameWord(name.text, "HKCR") || SameWord(name.text, "HKEY_CLASSES_ROOT"))
                root.root = HKEY_CLASSES_ROOT;
            else if (SameWord(name.text, "HKLM") || SameWord(name.text, "HKEY_LOCAL_MACHINE"))
                root.root = HKEY_LOCAL_MACHINE;
            else
                return false;
            if (!Expect("{") || !ParseBody(&root))
                return false;
            roots->push_back(std::move(root));
        }
        return true;
    }

private:
    bool Tokenize(const char* script) {
        const char* p = script;
        while (*p != '\0') {
            if (IsBlank(*p)) {
                ++p;
                continue;
            }
            Token token;
            if (*p == '\'') {
                token.quoted = true;
                ++p;
                for (;;) {
                    if (*p == '\0')
                        return false;
                    // The doubled quote has to be tested before the single one, or 'it''s' would
                    // end after "it" instead of giving it's.
                    if (*p == '\'' && p[1] == '\'') {
                        token.text += '\'';
                        p += 2;
                    } else if (*p == '\'') {
                        ++p;
                        break;
                    } else {
                        token.text += *p++;
                    }
                }
            } else {
                // Only a blank ends an unquoted token, so braces and '=' need blanks around them:
                // "Key{" is a single token and opens no body.
                while (*p != '\0' && !IsBlank(*p))
                    token.text += *p++;
            }
            // Replacement comes after the split, so replaced text that holds blanks or quotes
            // stays within its one token. A path with a space therefore needs no quotes around its
            // %NAME%.
            if (!Replace(&token.text))
                return false;
            tokens_.push_back(std::move(token));
        }
        return true;
    }

    // Builds the result in a separate string, so inserted text is not searched for % again. In
    // "a%X%b" the first % is at 1 and the second at 3, the name is the one character between them,
    // and the scan goes on at "b". A % without a partner makes the script malformed.
    bool Replace(std::string* text) const {
        std::string out;
        for (size_t i = 0; i < text->size(); ++i) {
            if ((*text)[i] != '%') {
                out += (*text)[i];
                continue;
            }
            size_t end = text->find('%', i + 1);
            if (end == std::string::npos)
                return false;
            const std::string name = text->substr(i + 1, end - i - 1);
            if (name.empty()) {
                out += '%';
            } else {
                bool found = false;
                for (const auto& replacement : replacements_) {
                    if (SameWord(replacement.first, name.c_str())) {
                        out += replacement.second;
                        found = true;
                        break;
                    }
                }
                if (!found)
                    return false;
            }
            // Leaves i on the closing %, which the loop's increment then passes.
            i = end;
        }
        *text = std::move(out);
        return true;
    }

    bool IsPunctuation(const Token& token) const {
        return !token.quoted && (token.text == "{" || token.text == "}" || token.text == "=");
    }

    bool Peek(const char* text) const {
        return at_ < tokens_.size() && !tokens_[at_].quoted && tokens_[at_].text == text;
    }

    // Moves the cursor only on a match, so callers can also use it to try for an optional token
    // such as "=" or "{".
    bool Expect(const char* text) {
        if (!Peek(text))
            return false;
        ++at_;
        return true;
    }

    // Refuses an empty token, even a quoted one. A named value thus never has an empty name, which
    // SetValue takes to mean the key's default value.
    bool Name(std::string* name) {
        if (at_ >= tokens_.size() || IsPunctuation(tokens_[at_]) || tokens_[at_].text.empty())
            return false;
        *name = tokens_[at_++].text;
        return true;
    }

    bool ParseValue(ValueSpec* value) {
        // A value needs two tokens, the kind and its text; the test covers both before either is
        // read.
        if (at_ + 1 >= tokens_.size() || tokens_[at_].quoted)
            return false;
        const std::string kind = tokens_[at_++].text;
        const std::string text = tokens_[at_++].text;
        if (SameWord(kind, "s")) {
            value->type = REG_SZ;
            value->data.assign(text.begin(), text.end());
            // The terminator is part of the stored data, so "abc" becomes 4 bytes.
            value->data.push_back(0);
            return true;
        }
        if (SameWord(kind, "d")) {
            char* end = nullptr;
            // strtoull reports overflow through errno but does not clear it on success, so an
            // older error would otherwise be taken for one of this number.
            errno = 0;
            // Base 0 lets the prefix decide: "16" and "0x10" both give 16, while "010" is octal
            // and gives 8.
            const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
            // The first character must be a digit because strtoull itself skips blanks and takes a
            // sign, turning "-1" into a huge number. The last test keeps the number within 32
            // bits.
            if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' ||
                errno != 0 || number > 0xFFFFFFFFull)
                return false;
            const DWORD dword = static_cast<DWORD>(number);
            value->type = REG_DWORD;
            value->data.assign(reinterpret_cast<const BYTE*>(&dword),
                               reinterpret_cast<const BYTE*>(&dword) + 4);
            return true;
        }
        if (SameWord(kind, "b")) {
            // Two digits make a byte, so "0AFF" gives 0A and FF; an odd count is malformed, and an
            // empty text gives a value without data.
            if (text.size() % 2 != 0)
                return false;
            value->type = REG_BINARY;
            value->data.clear();
            for (size_t i = 0; i < text.size(); i += 2) {
                uint8_t byte = 0;
                const char* end = text.data() + i + 2;
                auto [stop, error] = std::from_chars(text.data() + i, end, byte, 16);
                // Checking `stop` catches a pair such as "1G", where one digit is read without an
                // error.
                if (error != std::errc() || stop != end)
                    return false;
                value->data.push_back(byte);
            }
            return true;
        }
        return false;
    }

    // Entered after the "{" has been consumed, and consumes the matching "}" itself. Running out
    // of tokens first is an error, so each open body must be closed. Nested keys recurse, so their
    // braces pair up by themselves.
    bool ParseBody(KeyNode* node) {
        for (;;) {
            if (at_ >= tokens_.size())
                return false;
            if (Expect("}"))
                return true;
            const Token& first = tokens_[at_];
            if (!first.quoted && SameWord(first.text, "val")) {
                ++at_;
                ValueSpec value;
                if (!Name(&value.name) || !Expect("=") || !ParseValue(&value))
                    return false;
                node->values.push_back(std::move(value));
                continue;
            }
            KeyNode child;
            if (!first.quoted && SameWord(first.text, "NoRemove")) {
                child.flag = KeyFlag::NoRemove;
                ++at_;
            } else if (!first.quoted && SameWord(first.text, "ForceRemove")) {
                child.flag = KeyFlag::ForceRemove;
                ++at_;
            }
            if (!Name(&child.name))
                return false;
            // The default value comes before the body, and both are optional: a name alone is a
            // key with neither.
            if (Expect("=")) {
                child.hasDefault = true;
                if (!ParseValue(&child.defaultValue))
                    return false;
            }
            if (Expect("{") && !ParseBody(&child))
                return false;
            node->children.push_back(std::move(child));
        }
    }

    const std::vector<std::pair<std::string, std::string>>& replacements_;
    std::vector<Token> tokens_;
    size_t at_ = 0;
};

// Wraps the Win32 code in an HRESULT, for example ERROR_ACCESS_DENIED (5) as 0x80070005.
HRESULT FromError(LONG error) {
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error);
}

HRESULT SetValue(HKEY key, const ValueSpec& value) {
    // Asked before the registry call, so a write made to fail leaves the old value untouched.
    LONG error = ostrelcom::RegistrarWriteFault();
    if (error == ERROR_SUCCESS)
        error = RegSetValueExA(key, value.name.empty() ? nullptr : value.name.c_str(), 0, value.type,
                               value.data.data(), static_cast<DWORD>(value.data.size()));
    return FromError(error);
}

// Writes the values of `node` into the already open `parent`, then creates each child and recurses
// with the child's key as the new parent. The first error ends the walk; what was written up to
// then stays.
HRESULT RegisterBody(HKEY parent, const KeyNode& node) {
    for (const ValueSpec& value : node.values) {
        HRESULT hr = SetValue(parent, value);
        if (FAILED(hr))
            return hr;
    }
    for (const KeyNode& child : node.children) {
        if (child.flag == KeyFlag::ForceRemove) {
            LONG error = RegDeleteTreeA(parent, child.name.c_str());
            // A missing tree is the normal case on a first registration, so only other errors
            // count.
            if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
                return FromError(error);
        }
        LONG error = ostrelcom::RegistrarWriteFault();
        HKEY key = nullptr;
        if (error == ERROR_SUCCESS)
            error = RegCreateKeyExA(parent, child.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (error != ERROR_SUCCESS)
            return FromError(error);
        HRESULT hr = child.hasDefault ? SetValue(key, child.defaultValue) : S_OK;
        if (SUCCEEDED(hr))
            hr = RegisterBody(key, child);
        // Closed before hr is looked at, so the handle is released on failure too.
        RegCloseKey(key);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Removes what the body names under `parent`, deepest first. A plain key is
// removed once its scripted subkeys are; one still holding subkeys the
// script does not name stays, with them.
HRESULT UnregisterBody(HKEY parent, const KeyNode& node) {
    for (const ValueSpec& value : node.values) {
        LONG error = RegDeleteValueA(parent, value.name.c_str());
        // Entries that are already gone do not count as errors here or below, so unregistering can
        // be repeated or can follow a partial registration.
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
            return FromError(error);
    }
    for (const KeyNode& child : node.children) {
        LONG error = ERROR_SUCCESS;
        if (child.flag == KeyFlag::ForceRemove) {
            error = RegDeleteTreeA(parent, child.name.c_str());
        } else {
            HKEY key = nullptr;
            error = RegOpenKeyExA(parent, child.name.c_str(), 0, KEY_ALL_ACCESS, &key);
            if (error == ERROR_FILE_NOT_FOUND)
                continue;
            if (error != ERROR_SUCCESS)
                return FromError(error);
            HRESULT hr = UnregisterBody(key, child);
            // The child's handle is closed before the key is deleted by name through its parent.
            RegCloseKey(key);
            if (FAILED(hr))
                return hr;
            // Its scripted values and subkeys have been removed by now; only the key itself is
            // kept.
            if (child.flag == KeyFlag::NoRemove)
                continue;
            error = RegDeleteKeyA(parent, child.name.c_str());
            if (error == ERROR_ACCESS_DENIED) // subkeys of others remain
                error = ERROR_SUCCESS;
        }
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
            return FromError(error);
    }
    return S_OK;
}

} // namespace

struct CRegObject::Impl {
    std::vector<std::pair<std::string, std::string>> replacements;

    // Parses the whole script before touching the registry, so a malformed one changes nothing,
    // even if the error is in its last root. Roots then run in script order, and the first failure
    // stops the rest. The predefined root keys are used as they are, neither created nor deleted
    // nor closed.
    HRESULT Run(const char* script, bool doRegister) {
        if (script == nullptr)
            return E_INVALIDARG;
        std::vector<KeyNode> roots;
        Parser parser(replacements);
        if (!parser.Parse(script, &roots))
            return E_INVALIDARG;
        for (const KeyNode& root : roots) {
            HRESULT hr = doRegister ? RegisterBody(root.root, root) : UnregisterBody(root.root, root);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }
};

CRegObject::CRegObject() : impl_(new Impl) {}

// Impl is defined in this file, so the delete belongs here, where the destructor that frees the
// replacements is known.
CRegObject::~CRegObject() {
    delete impl_;
}

// Keeps one entry per name, ignoring case as Replace does, so adding a name again changes its
// text. Both strings are copied, and the caller may free its own. An empty `item` is allowed and
// makes %NAME% vanish.
HRESULT CRegObject::AddReplacement(const char* key, const char* item) {
    if (key == nullptr || item == nullptr || key[0] == '\0')
        return E_INVALIDARG;
    for (auto& replacement : impl_->replacements) {
        if (SameWord(replacement.first, key)) {
            replacement.second = item;
            return S_OK;
        }
    }
    impl_->replacements.emplace_back(key, item);
    return S_OK;
}

HRESULT CRegObject::ClearReplacements() {
    impl_->replacements.clear();
    return S_OK;
}

HRESULT CRegObject::StringRegister(const char* script) {
    return impl_->Run(script, true);
}

HRESULT CRegObject::StringUnregister(const char* script) {
    return impl_->Run(script, false);
}

} // namespace ATL
