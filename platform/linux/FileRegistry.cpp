/*
 * Stores registry-like keys and typed values in one JSON document. Each key path is a single
 * member of "keys", not a nested tree, and holds entries with a "type" and a "data" string.
 * Nothing is cached: a key object remembers just the file and its path, and each read loads the
 * document again, so changes by other processes are seen. Changes go through ChangeDocument, which
 * locks, loads, edits and saves in that order. Reads take no lock, because a save replaces the
 * whole file at once.
 */
#include "platform/linux/FileRegistry.h"

#include <strings.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/Crypto.h"
#include "platform/linux/PrivateFiles.h"
#include "platform/linux/XdgFolders.h"

namespace lorivan::platform::linux_ {

namespace {

using TJson = nlohmann::ordered_json;

constexpr int kFormatVersion = 1;

const char* TypeName(TRegValueType type) {
    switch (type) {
        case TRegValueType::rtString: return "string";
        case TRegValueType::rtExpandString: return "expand-string";
        case TRegValueType::rtBinary: return "binary";
    }
    return "string";
}

// The names must match those TypeName writes; a value with any other type name is treated as
// absent by ValueOf.
std::optional<TRegValueType> TypeFromName(const std::string& name) {
    if (name == "string") return TRegValueType::rtString;
    if (name == "expand-string") return TRegValueType::rtExpandString;
    if (name == "binary") return TRegValueType::rtBinary;
    return std::nullopt;
}

std::string HexOf(const TBytes& bytes) { return HexLower(bytes.data(), bytes.size()); }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, high half first: "a5" gives 10 * 16 + 5 = 165. An odd length or a
// single bad digit rejects the whole text, so a damaged value is not returned in part.
std::optional<TBytes> BytesOfHex(const std::string& hex) {
    if (hex.size() % 2) return std::nullopt;
    TBytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

// The document's "keys" object, or an empty document when the file is missing or damaged.
TJson LoadDocument(const std::string& file) {
    TJson empty = {{"version", kFormatVersion}, {"keys", TJson::object()}};
    const auto text = ReadWholeFile(file);
    if (!text) return empty;
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value. The
    // checks that follow guarantee callers that doc["keys"] exists and is an object.
    TJson doc = TJson::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") ||
        !doc["keys"].is_object())
        return empty;
    return doc;
}

// The member whose name equals `name` without regard to ASCII case.
TJson* FindMember(TJson& object, const std::string& name) {
    // A damaged file may hold a number or text where a key should be; it is then treated as having
    // no members.
    if (!object.is_object()) return nullptr;
    for (auto& [key, value] : object.items())
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
    return nullptr;
}

const TJson* FindMember(const TJson& object, const std::string& name) {
    return FindMember(const_cast<TJson&>(object), name);
}

// An entry that lacks a field, has an unknown type or holds bad hex gives nullopt, the same answer
// as a missing value.
std::optional<TRegValue> ValueOf(const TJson& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto type = entry.find("type");
    const auto data = entry.find("data");
    if (type == entry.end() || data == entry.end() || !type->is_string() || !data->is_string())
        return std::nullopt;
    const auto kind = TypeFromName(type->get<std::string>());
    if (!kind) return std::nullopt;
    TRegValue value;
    value.Type = *kind;
    if (*kind == TRegValueType::rtBinary) {
        auto bytes = BytesOfHex(data->get<std::string>());
        if (!bytes) return std::nullopt;
        value.Bytes = std::move(*bytes);
    } else {
        value.Text = data->get<std::string>();
    }
    return value;
}

TJson EntryOf(const TRegValue& value) {
    TJson entry = TJson::object();
    entry["type"] = TypeName(value.Type);
    entry["data"] = value.Type == TRegValueType::rtBinary ? HexOf(value.Bytes) : value.Text;
    return entry;
}

void SaveDocument(const std::string& file, const TJson& doc) {
    // Text that is not valid UTF-8 is stored with replacement characters rather than failing.
    WriteFileAtomically(file, doc.dump(1, '\t', false, TJson::error_handler_t::replace) + "\n");
}

// Runs `change` on the freshly read document under the writers' lock and saves the result
// when `change` returns true.
template <typename F>
void ChangeDocument(const std::string& file, F change) {
    // An empty path means that no config folder is known; the caller gets the system's "no such
    // file" text.
    if (file.empty()) throw TSystemError(ErrnoText(ENOENT));
    EnsurePrivateFolder(ParentFolder(file));
    // The folder must exist before the lock file can be created in it. The lock is a separate file
    // because the registry file itself is replaced by each save. It is taken before loading, since
    // otherwise two writers could start from the same document and the later save would drop the
    // earlier change.
    TFileLock lock(file + ".lock");
    TJson doc = LoadDocument(file);
    if (change(doc["keys"])) SaveDocument(file, doc);
}

class TFileRegistryKey : public IRegistryKey {
public:
    TFileRegistryKey(std::string file, std::string path)
        : FFile(std::move(file)), FPath(std::move(path)) {}

    std::optional<TRegValue> ReadValue(const std::string& name) const override {
        const TJson doc = LoadDocument(FFile);
        const TJson* key = FindMember(doc["keys"], FPath);
        if (!key) return std::nullopt;
        const TJson* entry = FindMember(*key, name);
        if (!entry) return std::nullopt;
        return ValueOf(*entry);
    }

    void WriteValue(const std::string& name, const TRegValue& value) override {
        ChangeDocument(FFile, [&](TJson& keys) {
            // The key is looked up again for each write, as another process may have changed the
            // file since it was opened.
            TJson* key = FindMember(keys, FPath);
            if (!key) {
                keys[FPath] = TJson::object();
                // The pointer is fetched after the insertion, because ordered_json keeps its
                // members in a vector that may move when it grows.
                key = &keys[FPath];
            } else if (!key->is_object()) {
                *key = TJson::object();
            }
            // An existing entry is overwritten under its stored spelling, so writing "name" after
            // "Name" changes "Name" and adds no second member.
            if (TJson* entry = FindMember(*key, name))
                *entry = EntryOf(value);
            else
                (*key)[name] = EntryOf(value);
            return true;
        });
    }

private:
    std::string FFile;
    std::string FPath;
};

}  // namespace

std::string DefaultRegistryFile() {
    const std::string config = XdgConfigHome();
    if (config.empty()) return {};
    return config + "/" + kAppFolderName + "/registry.json";
}

TFileRegistry::TFileRegistry(std::string filePath)
    : FFilePath(filePath.empty() ? DefaultRegistryFile() : std::move(filePath)) {}

std::unique_ptr<IRegistryKey> TFileRegistry::OpenCurrentUserKey(const std::string& path,
                                                                bool forWrite) {
    if (forWrite) {
        // Creating a missing key writes the file now, so that an unwritable location
        // fails here with the system's text, as opening a registry key for writing would.
        ChangeDocument(FFilePath, [&](TJson& keys) {
            TJson* key = FindMember(keys, path);
            // Returning false skips the save, so opening an existing key for writing leaves the
            // file untouched.
            if (key && key->is_object()) return false;
            if (key)
                *key = TJson::object();
            else
                keys[path] = TJson::object();
            return true;
        });
        return std::make_unique<TFileRegistryKey>(FFilePath, path);
    }
    if (FFilePath.empty()) return nullptr;
    const TJson doc = LoadDocument(FFilePath);
    const TJson* key = FindMember(doc["keys"], path);
    // Opening for reading creates nothing: a missing or malformed key gives null, where opening
    // for writing would put an empty object in its place.
    if (!key || !key->is_object()) return nullptr;
    return std::make_unique<TFileRegistryKey>(FFilePath, path);
}

}  // namespace lorivan::platform::linux_
