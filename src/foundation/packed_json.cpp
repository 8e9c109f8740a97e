/*
 * Turns a JSON value into two byte strings and back. pack_into walks the tree depth first:
 * brackets, counts and keys go to the shape with a '.' for each leaf, while the leaf values go to
 * the leaves in the same order. unpack_from repeats that walk with one cursor in each string, so
 * writer and reader must agree byte for byte. PackedJsonShapes counts the users of each distinct
 * shape, and a PackedJson points at its table entry, so the table must outlive the values that are
 * still to be unpacked or released.
 */
#include "foundation/packed_json.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace varnix {
namespace {

// The byte that opens each leaf and tells unpack_from what follows. NUL, FALSE and TRUE are whole
// leaves in one byte; the numbers carry 8 more, and TEXT a size and its characters.
enum Leaf : char { NUL, FALSE, TRUE, INT, UINT, FLOAT, TEXT };

// Writes seven bits per byte, lowest first, with the high bit set while more follow. 300 becomes
// 0xAC (44 plus the high bit) and then 0x02; sizes below 128 take one byte.
void put_size(std::string& out, std::size_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
}

// Reverses put_size and leaves p just past the size: 0xAC gives 44, 0x02 adds 2 << 7 = 256, total
// 300. It stops only at a byte with a clear high bit, so p must stand at the start of a size.
std::size_t get_size(const char*& p) {
    std::size_t n = 0;
    int shift = 0;
    while (true) {
        const auto byte = static_cast<unsigned char>(*p++);
        n |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return n;
        shift += 7;
    }
}

template <class T>
void put_raw(std::string& out, T value) {
    char bytes[sizeof(T)];
    // Copies the value in the machine's own byte order, so the leaves can be read back only where
    // that order is the same.
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

template <class T>
T get_raw(const char*& p) {
    T value;
    // A number follows a one-byte kind and texts of any length, so p may be unaligned; memcpy
    // reads it where a cast pointer could not.
    std::memcpy(&value, p, sizeof(T));
    p += sizeof(T);
    return value;
}

// Parsed {"a":1,"b":[true]} gives the shape '{' 2, 1 a '.', 1 b '[' 1 '.', and ten leaf bytes:
// UINT with its 8, then TRUE. On false both strings are left half written, and the caller must
// drop them.
bool pack_into(const Json& v, std::string& shape, std::string& leaves) {
    switch (v.type()) {
        case Json::value_t::object:
            shape.push_back('{');
            put_size(shape, v.size());
            for (const auto& [key, child] : v.items()) {
                // The length in front lets a key hold any byte, even '{' or a zero, without being
                // taken for structure.
                put_size(shape, key.size());
                shape.append(key);
                if (!pack_into(child, shape, leaves))
                    return false;
            }
            return true;
        case Json::value_t::array:
            shape.push_back('[');
            put_size(shape, v.size());
            for (const Json& child : v) {
                if (!pack_into(child, shape, leaves))
                    return false;
            }
            return true;
        case Json::value_t::null:
            shape.push_back('.');
            leaves.push_back(NUL);
            return true;
        case Json::value_t::boolean:
            shape.push_back('.');
            leaves.push_back(v.get<bool>() ? TRUE : FALSE);
            return true;
        case Json::value_t::number_integer:
            shape.push_back('.');
            leaves.push_back(INT);
            put_raw(leaves, v.get<std::int64_t>());
            return true;
        case Json::value_t::number_unsigned:
            shape.push_back('.');
            leaves.push_back(UINT);
            put_raw(leaves, v.get<std::uint64_t>());
            return true;
        case Json::value_t::number_float:
            shape.push_back('.');
            leaves.push_back(FLOAT);
            put_raw(leaves, v.get<double>());
            return true;
        case Json::value_t::string: {
            const auto& text = v.get_ref<const std::string&>();
            shape.push_back('.');
            leaves.push_back(TEXT);
            put_size(leaves, text.size());
            leaves.append(text);
            return true;
        }
        default:
            return false;  // binary and discarded values
    }
}

// Both cursors are references, so each nested call leaves them at the start of the next sibling.
Json unpack_from(const char*& shape, const char*& leaves) {
    const char kind = *shape++;
    if (kind == '{') {
        Json object = Json::object();
        const std::size_t n = get_size(shape);
        // Keys are known to be distinct, so they are appended without the per-key duplicate scan.
        auto& entries = static_cast<std::vector<Json::object_t::value_type>&>(object.get_ref<Json::object_t&>());
        // Room for all entries up front: growing would copy the children already built, as their
        // const keys cannot be moved.
        entries.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t length = get_size(shape);
            std::string key(shape, length);
            shape += length;
            entries.emplace_back(std::move(key), unpack_from(shape, leaves));
        }
        return object;
    }
    if (kind == '[') {
        Json array = Json::array();
        const std::size_t n = get_size(shape);
        array.get_ref<Json::array_t&>().reserve(n);
        for (std::size_t i = 0; i < n; ++i) array.push_back(unpack_from(shape, leaves));
        return array;
    }
    // Any kind other than the two brackets is a leaf, and its value is the next one in the leaves.
    switch (*leaves++) {
        case FALSE:
            return false;
        case TRUE:
            return true;
        case INT:
            return get_raw<std::int64_t>(leaves);
        case UINT:
            return get_raw<std::uint64_t>(leaves);
        case FLOAT:
            return get_raw<double>(leaves);
        case TEXT: {
            const std::size_t length = get_size(leaves);
            std::string text(leaves, length);
            leaves += length;
            return text;
        }
        // NUL ends up here.
        default:
            return nullptr;
    }
}

}  // namespace

std::optional<PackedJsonDraft> pack_json(const Json& value) {
    PackedJsonDraft draft;
    if (!pack_into(value, draft.shape, draft.leaves))
        return std::nullopt;
    return draft;
}

// A default-made or released value has no shape and unpacks to null.
Json PackedJson::unpack() const {
    if (!shape_)
        return nullptr;
    // Local cursors, because unpack_from moves them while the shape text stays shared with other
    // values.
    const char* shape = shape_->first.data();
    const char* leaves = leaves_.get();
    return unpack_from(shape, leaves);
}

Json PackedJson::unpack_with(std::string_view given) const {
    if (!shape_)
        return nullptr;
    // Checked first, since unpack_from has no end to compare against. Only the byte count is
    // compared; handing back the leaves of this very value is up to the caller.
    if (given.size() != size_)
        throw std::runtime_error("packed value: leaves of the wrong size");
    const char* shape = shape_->first.data();
    const char* leaves = given.data();
    return unpack_from(shape, leaves);
}

PackedJson PackedJsonShapes::adopt_shape(const PackedJsonDraft& draft) {
    PackedJson value;
    // A new shape starts at 0 and becomes 1 below; a known one just gains a user.
    auto [it, inserted] = shapes_.try_emplace(draft.shape, 0);
    ++it->second;
    value.shape_ = &*it;
    value.size_ = static_cast<std::uint32_t>(draft.leaves.size());
    return value;
}

PackedJson PackedJsonShapes::adopt(PackedJsonDraft draft) {
    PackedJson value;
    auto [it, inserted] = shapes_.try_emplace(std::move(draft.shape), 0);
    ++it->second;
    value.shape_ = &*it;  // element addresses survive rehashing
    value.size_ = static_cast<std::uint32_t>(draft.leaves.size());
    value.leaves_ = std::make_unique<char[]>(draft.leaves.size());
    std::memcpy(value.leaves_.get(), draft.leaves.data(), draft.leaves.size());
    return value;
}

// Must be called on the table that adopted the value. A second call does nothing, as the first one
// clears the shape pointer.
void PackedJsonShapes::release(PackedJson& value) {
    if (!value.shape_)
        return;
    // The map's elements are not const themselves, only the value's view of them, so the count may
    // be changed through this pointer.
    auto* entry = const_cast<std::pair<const std::string, std::size_t>*>(value.shape_);
    if (--entry->second == 0) {
        const std::string key = entry->first;  // not a reference into the element being erased
        shapes_.erase(key);
    }
    value.shape_ = nullptr;
    value.leaves_.reset();
    value.size_ = 0;
}

}  // namespace varnix
