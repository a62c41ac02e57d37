// OrderedMap: a map that remembers insertion order.
//
// Used wherever the order of keys is part of the result (cross-validation
// scores, sensitivity indices, slice values, metric maps): iteration visits
// keys in the order they were first inserted, and assigning to an existing
// key keeps its place. The maps in question hold a handful of keys, so a
// vector with linear search beats a hash map and keeps the type simple.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tessaron {

template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) insert_or_assign(k, v);
  }

  [[nodiscard]] std::size_t size() const { return items_.size(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  template <class Key>
  iterator find(const Key& key) {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& p) { return p.first == key; });
  }
  template <class Key>
  const_iterator find(const Key& key) const {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& p) { return p.first == key; });
  }
  template <class Key>
  [[nodiscard]] bool contains(const Key& key) const {
    return find(key) != end();
  }

  /// The value of an existing key; throws std::out_of_range otherwise.
  template <class Key>
  V& at(const Key& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("OrderedMap::at: no such key");
    return it->second;
  }
  template <class Key>
  const V& at(const Key& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("OrderedMap::at: no such key");
    return it->second;
  }

  /// The value of a key, inserted default-constructed at the end if new.
  V& operator[](const K& key) {
    auto it = find(key);
    if (it != end()) return it->second;
    items_.emplace_back(key, V{});
    return items_.back().second;
  }

  /// Sets the value of a key; a new key goes to the end, an existing one keeps its place.
  void insert_or_assign(const K& key, V value) {
    auto it = find(key);
    if (it != end()) {
      it->second = std::move(value);
    } else {
      items_.emplace_back(key, std::move(value));
    }
  }

  template <class Key>
  bool erase(const Key& key) {
    auto it = find(key);
    if (it == end()) return false;
    items_.erase(it);
    return true;
  }

  [[nodiscard]] std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& p : items_) out.push_back(p.first);
    return out;
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

 private:
  std::vector<value_type> items_;
};

}  // namespace tessaron
