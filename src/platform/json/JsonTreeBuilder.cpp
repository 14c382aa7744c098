/*
 * Builds the value with a stack of pointers to the open containers, the first into root_ and each
 * later one into its parent's storage. Both open and place go through insert, which appends to an
 * array, or to an object either appends a new member or overwrites the value of a repeated key in
 * place. find scans a small object directly and builds a key-to-position index once it reaches
 * directLimit members; insert keeps that index current afterwards. Callers give a key before each
 * object member, balance every open with a close, and take the value at the end.
 */
#include "platform/json/JsonTreeBuilder.hpp"

namespace kavri {

namespace {
using Entries = Json::object_t::Container;
// Objects up to this size are searched directly; larger ones get an index.
constexpr std::size_t directLimit = 8;
}  // namespace

JsonTreeBuilder::JsonTreeBuilder(std::size_t maximumDepth, bool scalarsAtTop)
    : maximumDepth_(maximumDepth), scalarsAtTop_(scalarsAtTop) {}

JsonTreeBuilder::~JsonTreeBuilder() = default;

void JsonTreeBuilder::key(std::string key) {
    key_ = std::move(key);
}

std::optional<Json> JsonTreeBuilder::take() {
    return std::move(root_);
}

bool JsonTreeBuilder::open(Json container) {
    // Opening would make the stack one deeper, so with maximumDepth 2 and two containers open a
    // third is refused.
    if (stack_.size() >= maximumDepth_) return false;
    if (stack_.empty()) {
        // A second top-level value is refused.
        if (root_) return false;
        root_ = std::move(container);
        stack_.push_back(Open{&*root_, nullptr});
        return true;
    }
    Json* placed = insert(std::move(container));
    stack_.push_back(Open{placed, nullptr});
    return true;
}

void JsonTreeBuilder::close() {
    stack_.pop_back();
}

bool JsonTreeBuilder::place(Json value) {
    if (stack_.empty()) {
        if (!scalarsAtTop_ || root_) return false;
        root_ = std::move(value);
        return true;
    }
    insert(std::move(value));
    return true;
}

Json* JsonTreeBuilder::insert(Json value) {
    Open& top = stack_.back();
    if (top.container->is_array()) {
        auto& elements = top.container->get_ref<Json::array_t&>();
        elements.push_back(std::move(value));
        return &elements.back();
    }
    auto& entries = static_cast<Entries&>(top.container->get_ref<Json::object_t&>());
    // A repeated key's value is overwritten where it stands, so the member keeps its first
    // position and the index needs no change.
    if (Json* earlier = find(top)) {
        *earlier = std::move(value);
        return earlier;
    }
    // The size before emplace_back is the new member's position.
    if (top.index) top.index->emplace(key_, entries.size());
    // key_ is moved out here, so every object member needs a fresh call to key.
    entries.emplace_back(std::move(key_), std::move(value));
    return &entries.back().second;
}

Json* JsonTreeBuilder::find(Open& top) {
    auto& entries = static_cast<Entries&>(top.container->get_ref<Json::object_t&>());
    if (!top.index && entries.size() < directLimit) {
        for (auto& entry : entries) {
            if (entry.first == key_) return &entry.second;
        }
        return nullptr;
    }
    if (!top.index) {
        top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t i = 0; i < entries.size(); ++i) top.index->emplace(entries[i].first, i);
    }
    const auto found = top.index->find(key_);
    return found == top.index->end() ? nullptr : &entries[found->second].second;
}

}  // namespace kavri
