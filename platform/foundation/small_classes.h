#pragma once
// Small helper classes: a marker for an absent value that is distinct from
// every other null, an upper-casing filter for typed text, and a weak
// reference that keeps its object's hash so it can live in hashed sets.

#include <any>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace orvane {

class NullDistinct {
public:
    virtual ~NullDistinct() = default;
    // A new marker on every call.
    static std::shared_ptr<NullDistinct> null() { return std::make_shared<NullDistinct>(); }
    // True for a marker (of this class or one derived from it).
    template <class T>
    static bool isNull(const std::shared_ptr<T>& object)
    {
        if constexpr (std::is_polymorphic_v<T>)
            return dynamic_cast<const NullDistinct*>(object.get()) != nullptr;
        else
            return false;
    }
    static bool isNull(const std::any& value)
    {
        if (const auto* p = std::any_cast<std::shared_ptr<NullDistinct>>(&value))
            return *p != nullptr;
        return false;
    }
};

// Keeps typed text in upper case: text already upper case is accepted;
// otherwise the upper-case form is offered in its place.
class UppercaseStringFormatter {
public:
    std::string stringForObjectValue(const std::string& value) const { return value; }
    bool getObjectValue(std::string* object, const std::string& text, std::string* error) const;
    // True when proposed is already upper case; else false with *replacement
    // set to its upper-case form. *error is cleared either way.
    bool isPartialStringValid(const std::string& proposed, std::string* replacement, std::string* error) const;
    // Full upper-case mapping of UTF-8 text (invalid text comes back as is).
    static std::string uppercase(const std::string& text);
};

template <class T>
concept HashableObject = requires(const T& t) {
    { std::hash<T>{}(t) } -> std::convertible_to<size_t>;
};

// Does not keep its object alive. The hash is the object's at the time the
// reference was made; two references are equal when both objects still
// live and are equal (the same object, or equal by ==).
template <class T>
class WeakObjectReference {
public:
    explicit WeakObjectReference(const std::shared_ptr<T>& object) : hash_(hash_of(object)), weak_(object) {}

    std::shared_ptr<T> weakObject() const { return weak_.lock(); }
    size_t hash() const { return hash_; }

    bool operator==(const WeakObjectReference& other) const
    {
        std::shared_ptr<T> a = weak_.lock(), b = other.weak_.lock();
        if (!a || !b)
            return false;
        if (a == b)
            return true;
        if constexpr (std::equality_comparable<T>)
            return *a == *b;
        else
            return false;
    }

private:
    static size_t hash_of(const std::shared_ptr<T>& object)
    {
        if (!object)
            return 0;
        if constexpr (HashableObject<T>)
            return std::hash<T>{}(*object);
        else
            return std::hash<const T*>{}(object.get());
    }

    size_t hash_;
    std::weak_ptr<T> weak_;
};

}  // namespace orvane

template <class T>
struct std::hash<orvane::WeakObjectReference<T>> {
    size_t operator()(const orvane::WeakObjectReference<T>& r) const { return r.hash(); }
};

namespace OV = orvane;
