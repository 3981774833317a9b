// Type encodings of C functions, for checking the declarations the program compiles against.
// Built on the binding's own generator (objc::encoding), which covers the types a message can
// take; C functions add enumerations, pointers and structs.
#pragma once

#include <type_traits>

#include "objc.h"

namespace vornik::test {

using objc::Encoding;

// The encoding of a class type; opaque ("{?}") unless specialised with its fields.
template <class T>
struct StructCode {
    static constexpr Encoding code() noexcept {
        Encoding e;
        e += "{?}";
        return e;
    }
};

// The runtime's own pointer types and C strings, which the binding encodes by name.
template <class T>
inline constexpr bool HAS_OWN_CODE = std::is_same_v<T, id> || std::is_same_v<T, Class> ||
                                     std::is_same_v<T, SEL> || std::is_same_v<T, const char*>;

template <class T>
constexpr Encoding c_type_code() noexcept {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_enum_v<U>) {
        return c_type_code<std::underlying_type_t<U>>();
    } else if constexpr (std::is_pointer_v<U> && !HAS_OWN_CODE<U>) {
        using P = std::remove_pointer_t<U>;
        Encoding e;
        if constexpr (std::is_function_v<P>) {
            e += "^?";
        } else {
            if constexpr (std::is_const_v<P>) e += "r";
            e += "^";
            e += c_type_code<std::remove_cv_t<P>>();
        }
        return e;
    } else if constexpr (std::is_class_v<U>) {
        return StructCode<U>::code();
    } else {
        return objc::type_code<U>();
    }
}

template <class Function>
struct FunctionCode;

template <class R, class... Args>
struct FunctionCode<R(Args...)> {
    // The result, then the parameters.
    static constexpr Encoding code() noexcept {
        Encoding e = c_type_code<R>();
        ((e += c_type_code<Args>()), ...);
        return e;
    }
};

template <class R, class... Args>
struct FunctionCode<R(Args...) noexcept> : FunctionCode<R(Args...)> {};

// function_encoding<decltype(f)>() is the same notation for a C function: result, parameters.
template <class Function>
constexpr Encoding function_encoding() noexcept {
    return FunctionCode<std::remove_cv_t<std::remove_pointer_t<Function>>>::code();
}

}  // namespace vornik::test
