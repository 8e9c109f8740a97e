// An optional, immutable text whose copies share one stored string, and a small pool that hands out
// one shared copy per distinct text.
//
// The observation records repeat the same few texts (session id, asset, source, provenance,
// classification) in every row of long timelines; sharing them keeps a copy of a record free of
// heap work and a held record small. A SharedText reads like std::optional<std::string> and compares
// by content, so a text handed out before the pool was cleared still equals one handed out after.
//
// Thread safety: a SharedText may be copied and read from any thread (its string never changes).
// TextPool is not thread-safe; its owner serialises calls.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace varnix {

class SharedText {
  public:
    SharedText() = default;
    SharedText(std::nullopt_t) {}
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}
    SharedText(const std::optional<std::string>& text) {
        if (text)
            text_ = std::make_shared<const std::string>(*text);
    }

    bool has_value() const { return text_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const std::string& operator*() const { return *text_; }
    const std::string* operator->() const { return text_.get(); }
    const std::string& value() const {
        if (!text_)
            throw std::bad_optional_access();
        return *text_;
    }
    std::string value_or(std::string_view fallback) const { return text_ ? *text_ : std::string(fallback); }
    std::optional<std::string> to_optional() const {
        return text_ ? std::optional<std::string>(*text_) : std::nullopt;
    }
    std::optional<std::string_view> view() const {
        return text_ ? std::optional<std::string_view>(*text_) : std::nullopt;
    }

    friend bool operator==(const SharedText& a, const SharedText& b) {
        if (a.text_ == b.text_)
            return true;
        return a.text_ && b.text_ && *a.text_ == *b.text_;
    }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.text_ && *a.text_ == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a == std::string_view(b); }
    friend bool operator==(const SharedText& a, const std::string& b) { return a == std::string_view(b); }
    friend bool operator==(const SharedText& a, const std::optional<std::string>& b) {
        return b ? a == std::string_view(*b) : !a.text_;
    }
    friend bool operator==(const SharedText& a, std::nullopt_t) { return !a.text_; }

    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) {
        return text.text_ ? out << '"' << *text.text_ << '"' : out << "(absent)";
    }

  private:
    std::shared_ptr<const std::string> text_;
};

class TextPool {
  public:
    // Distinct texts kept before the pool starts over; texts already handed out stay valid.
    static constexpr std::size_t MAX_TEXTS = 1024;

    SharedText intern(std::string_view text) {
        if (auto it = texts_.find(text); it != texts_.end())
            return it->second;
        if (texts_.size() >= MAX_TEXTS)
            texts_.clear();
        SharedText shared{std::string(text)};
        texts_.emplace(*shared, shared);
        return shared;
    }
    SharedText intern(const std::string& text) { return intern(std::string_view(text)); }
    SharedText intern(const char* text) { return intern(std::string_view(text)); }
    SharedText intern(const std::optional<std::string>& text) {
        return text ? intern(std::string_view(*text)) : SharedText();
    }
    void clear() { texts_.clear(); }
    std::size_t size() const { return texts_.size(); }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, SharedText, Hash, std::equal_to<>> texts_;
};

}  // namespace varnix
