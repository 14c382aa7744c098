#include "platform/json/JsonReader.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavri {

namespace {

using Entries = Json::object_t::Container;

// Builds the value from the library's event parser (which keeps no recursion of its own) so that
// members are appended in place: the ordered object's own insert searches every earlier key.
class Builder {
  public:
    explicit Builder(std::size_t maximumDepth) : maximumDepth_(maximumDepth) {}

    std::optional<Json> take() { return std::move(root_); }

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return place(Json(value)); }
    bool string(std::string& value) { return place(Json(std::move(value))); }
    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& key) {
        key_ = std::move(key);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    struct Open {
        Json* container;
        // Index of each key of a large object, so that a repeated key is found without a scan.
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };
    static constexpr std::size_t directLimit = 8;

    bool open(Json container) {
        if (stack_.size() >= maximumDepth_) return false;
        if (stack_.empty()) {
            if (root_) return false;
            root_ = std::move(container);
            stack_.push_back(Open{&*root_, nullptr});
            return true;
        }
        Json* placed = insert(std::move(container));
        stack_.push_back(Open{placed, nullptr});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    bool place(Json value) {
        if (stack_.empty()) return false;  // a scalar at the top
        insert(std::move(value));
        return true;
    }

    Json* insert(Json value) {
        Open& top = stack_.back();
        if (top.container->is_array()) {
            auto& elements = top.container->get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        auto& entries = static_cast<Entries&>(top.container->get_ref<Json::object_t&>());
        if (Json* earlier = find(top, entries)) {
            *earlier = std::move(value);
            return earlier;
        }
        if (top.index) top.index->emplace(key_, entries.size());
        entries.emplace_back(std::move(key_), std::move(value));
        return &entries.back().second;
    }

    Json* find(Open& top, Entries& entries) {
        if (!top.index && entries.size() < directLimit) {
            for (auto& entry : entries) {
                if (entry.first == key_) return &entry.second;
            }
            return nullptr;
        }
        if (!top.index) {
            top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < entries.size(); ++i)
                top.index->emplace(entries[i].first, i);
        }
        const auto found = top.index->find(key_);
        return found == top.index->end() ? nullptr : &entries[found->second].second;
    }

    std::size_t maximumDepth_;
    std::optional<Json> root_;
    std::vector<Open> stack_;
    std::string key_;
};

}  // namespace

std::optional<Json> JsonReader::plain(std::string_view text, std::size_t maximumDepth) {
    Builder builder(maximumDepth);
    bool complete = false;
    try {
        complete = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return complete ? builder.take() : std::nullopt;
}

}  // namespace kavri
