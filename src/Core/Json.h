// The one JSON type of tarnwick, KoL::Json, and its reader. Objects keep
// their members in the order of the text (the state's JSON form and the
// action-bar store depend on it) and find a member by a hash index, so that
// reading an object of n members takes time in proportion to n: the game's
// status answer may hold a hundred thousand members.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace KoL {

// The members in their order, and beside them an index from each name to its
// position. A name occurs once: inserting a present name changes nothing and
// gives the present member, as a std::map does. The signature is the one
// nlohmann::basic_json asks of its object type; the comparator is unused.
//
// The index is an open-addressing table of (hash, position) slots, at most
// half full, so that a member costs no allocation of its own and each name
// is kept once, in its member. Positions are 32 bits, which bounds an object
// to four thousand million members. Small objects, most of those in any
// text, have no table: a search of a few names is as fast.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap {
public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<const Key, T>;
    using Members = std::vector<value_type, Allocator>;
    using iterator = typename Members::iterator;
    using const_iterator = typename Members::const_iterator;
    using size_type = typename Members::size_type;
    using difference_type = typename Members::difference_type;
    using key_compare = std::equal_to<Key>;

    IndexedMap() = default;
    template <class It>
    IndexedMap(It first, It last) {
        insert(first, last);
    }
    IndexedMap(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }
    IndexedMap(const IndexedMap&) = default;
    IndexedMap(IndexedMap&&) noexcept = default;
    // The names are const: a copy is made whole and moved in.
    IndexedMap& operator=(const IndexedMap& other) { return *this = IndexedMap(other); }
    IndexedMap& operator=(IndexedMap&&) noexcept = default;

    iterator begin() noexcept { return members_.begin(); }
    iterator end() noexcept { return members_.end(); }
    const_iterator begin() const noexcept { return members_.begin(); }
    const_iterator end() const noexcept { return members_.end(); }
    const_iterator cbegin() const noexcept { return members_.cbegin(); }
    const_iterator cend() const noexcept { return members_.cend(); }
    bool empty() const noexcept { return members_.empty(); }
    size_type size() const noexcept { return members_.size(); }
    size_type max_size() const noexcept { return std::min<size_type>(members_.max_size(), none); }

    void clear() noexcept {
        members_.clear();
        slots_.clear();
    }

    iterator find(const Key& key) { return begin() + static_cast<difference_type>(position(key)); }
    const_iterator find(const Key& key) const { return begin() + static_cast<difference_type>(position(key)); }
    size_type count(const Key& key) const { return position(key) == size() ? 0 : 1; }

    T& at(const Key& key) { return members_[presentPosition(key)].second; }
    const T& at(const Key& key) const { return members_[presentPosition(key)].second; }
    T& operator[](const Key& key) { return emplace(key, T{}).first->second; }
    const T& operator[](const Key& key) const { return at(key); }

    template <class... Args>
    std::pair<iterator, bool> emplace(const Key& key, Args&&... args) {
        Hash hash = hashOf(key);
        size_type at = position(key, hash);
        if (at != size()) return {begin() + static_cast<difference_type>(at), false};
        if (size() == max_size()) throw std::length_error("JSON object too large");
        members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple(std::forward<Args>(args)...));
        try {
            indexLast(hash);
        } catch (...) {
            members_.pop_back();
            throw;
        }
        return {std::prev(end()), true};
    }
    std::pair<iterator, bool> insert(const value_type& member) { return emplace(member.first, member.second); }
    std::pair<iterator, bool> insert(value_type&& member) { return emplace(member.first, std::move(member.second)); }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }

    iterator erase(const_iterator first, const_iterator last);
    iterator erase(const_iterator position) { return erase(position, std::next(position)); }
    iterator erase(iterator position) { return erase(const_iterator(position)); }
    size_type erase(const Key& key) {
        auto found = find(key);
        if (found == end()) return 0;
        erase(found);
        return 1;
    }

    friend bool operator==(const IndexedMap& a, const IndexedMap& b) { return a.members_ == b.members_; }
    friend auto operator<=>(const IndexedMap& a, const IndexedMap& b) { return a.members_ <=> b.members_; }

private:
    static constexpr size_type linearUpTo = 8;
    using Hash = std::uint32_t;
    using Position = std::uint32_t;
    static constexpr Position none = std::numeric_limits<Position>::max();
    struct Slot {
        Hash hash = 0;
        Position position = none;  // none: a free slot
    };

    static Hash hashOf(const Key& key) { return static_cast<Hash>(std::hash<Key>{}(key)); }

    size_type position(const Key& key) const { return position(key, slots_.empty() ? 0 : hashOf(key)); }
    // The position of the member named key; size() when there is none.
    size_type position(const Key& key, Hash hash) const {
        if (slots_.empty()) {
            for (size_type at = 0; at < members_.size(); ++at)
                if (members_[at].first == key) return at;
            return size();
        }
        for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[i];
            if (slot.position == none) return size();
            if (slot.hash == hash && members_[slot.position].first == key) return slot.position;
        }
    }
    size_type presentPosition(const Key& key) const {
        size_type at = position(key);
        if (at == size()) throw std::out_of_range("key not found");
        return at;
    }

    void place(size_type at, Hash hash) {
        std::size_t i = hash & (slots_.size() - 1);
        while (slots_[i].position != none) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = Slot{hash, static_cast<Position>(at)};
    }
    // Enters the member just appended.
    void indexLast(Hash hash) {
        if (slots_.empty()) {
            if (size() > linearUpTo) reindex();
            return;
        }
        if (2 * size() > slots_.size()) grow();
        place(size() - 1, hash);
    }
    // Twice the slots, each member entered again by the hash its slot keeps.
    void grow() {
        std::vector<Slot> old(2 * slots_.size());
        old.swap(slots_);
        for (const Slot& slot : old)
            if (slot.position != none) place(slot.position, slot.hash);
    }
    // The table anew from the members; a small object has none.
    void reindex() {
        slots_.clear();
        if (size() <= linearUpTo) return;
        slots_.resize(std::bit_ceil(4 * size()));
        for (size_type at = 0; at < size(); ++at) place(at, hashOf(members_[at].first));
    }

    Members members_;
    std::vector<Slot> slots_;  // empty for up to linearUpTo members; a power of two in size
};

// Erasing moves the later members forward. Their names are const, so the
// kept members are built anew in a fresh vector (the standard containers
// cannot move-assign them either), and the index is built anew.
template <class Key, class T, class IgnoredLess, class Allocator>
auto IndexedMap<Key, T, IgnoredLess, Allocator>::erase(const_iterator first, const_iterator last) -> iterator {
    const auto from = first - cbegin(), to = last - cbegin();
    if (from == to) return begin() + from;
    Members kept;
    kept.reserve(size() - static_cast<size_type>(to - from));
    for (auto it = begin(); it != end(); ++it)
        if (it - begin() < from || it - begin() >= to) kept.emplace_back(it->first, std::move(it->second));
    members_ = std::move(kept);
    reindex();
    return begin() + from;
}

using Json = nlohmann::basic_json<IndexedMap>;

// Copying a JSON value recurses once per level: a text nested without bound
// would overflow the stack of whoever copies it. The game's own texts nest a
// few levels deep.
inline constexpr int maxJsonDepth = 256;

// How a member name that occurs more than once in the outermost object reads.
enum class RepeatedMember {
    lastValue,   // the first member's place with the last member's value
    firstValue,  // the first member, the later ones skipped
};

// The value of a JSON text, which must be UTF-8. Fails (Json::exception) on a
// text that is not JSON, and (UserError) on one nested more than maxJsonDepth
// levels. A repeated name in an inner object reads as RepeatedMember::lastValue.
// Takes time in proportion to the text.
Json parseJson(std::string_view text, RepeatedMember outermost = RepeatedMember::lastValue);

}  // namespace KoL
