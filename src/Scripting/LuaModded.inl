// Template bodies of Scripting/LuaModded.h (included at its end).
#pragma once

namespace Scripting::LuaModded {

namespace detail {

// A pushed host-function userdata; when globalName is given it is stored as
// that global instead (one protected call for both).
void pushHostFunction(LuaState L, std::unique_ptr<HostFunction> f, const char* globalName);

using LuaModded::pushFailure;

// "X expected, got Y" for the argument at index k.
std::string expectedMessage(LuaState L, LUATYPE expected, int k);

// callGlobalProc/Func: the error value on the top is popped and thrown.
[[noreturn]] void throwCallError(LuaState L);
[[noreturn]] void throwResultTypeError(LuaState L, LUATYPE expected);

template <class T>
void pushArg(LuaState L, const T& value) {
    StackValue<T>::push(L, value);
}
inline void pushArg(LuaState L, const char* text) { pushstring(L, text); }
inline void pushArg(LuaState L, std::string_view text) { pushstring(L, text); }

template <class F>
class RawHost final : public HostFunction {
public:
    explicit RawHost(F f) : f_(std::move(f)) {}
    int call(LuaState L) override { return f_(L); }

private:
    F f_;
};

template <class Import, class F>
class ExportHost final : public HostFunction {
public:
    explicit ExportHost(F f) : f_(std::move(f)) {}
    int call(LuaState L) override { return exportCall<Import>(f_, L); }

private:
    F f_;
};

template <class R, class ArgsTuple, class F, class... Read>
int importFrom(int k, F& f, LuaState L, Read&... read) {
    constexpr std::size_t i = sizeof...(Read);
    if constexpr (i == std::tuple_size_v<ArgsTuple>) {
        if constexpr (std::is_same_v<R, Unit>) {
            f(read...);
            StackValue<Unit>::push(L);
        } else {
            StackValue<R>::push(L, f(read...));
        }
        return 1;
    } else {
        using A = std::tuple_element_t<i, ArgsTuple>;
        std::optional<A> value = StackValue<A>::peek(L, k);
        if (!value)
            return LuaImport<R>::raiseArgError(k, expectedMessage(L, StackValue<A>::stackType(), k), f, L);
        return importFrom<R, ArgsTuple>(k + 1, f, L, read..., *value);
    }
}

}  // namespace detail

template <class F>
void pushRawExport(LuaState L, const std::string& name, F f) {
    // Spelled as the base pointer so the call takes the non-template overload:
    // a unique_ptr<RawHost<F>> would match this template again, without end.
    pushRawExport(L, name, std::unique_ptr<HostFunction>(std::make_unique<detail::RawHost<F>>(std::move(f))));
}

template <class R, class... Args>
template <class F>
int LuaImport<R, Args...>::luaimportfrom(int k, F& f, LuaState L) {
    return detail::importFrom<R, std::tuple<Args...>>(k, f, L);
}

template <class R, class... Args>
template <class F>
int LuaImport<R, Args...>::raiseArgError(int k, const std::string& message, F&, LuaState L) {
    return argError(L, k, message);
}

template <class Import, class F>
int exportCall(F& f, LuaState L) noexcept {
    try {
        return Import::luaimportfrom(1, f, L);
    } catch (...) {
        return detail::pushFailure(L, std::current_exception());
    }
}

template <class Import, class F>
void pushExport(LuaState L, const std::string&, F f) {
    detail::pushHostFunction(L, std::make_unique<detail::ExportHost<Import, F>>(std::move(f)), nullptr);
}

template <class Import, class F>
void registerExport(LuaState L, const std::string& name, F f) {
    detail::pushHostFunction(L, std::make_unique<detail::ExportHost<Import, F>>(std::move(f)), name.c_str());
}

template <class F>
LuaCFunction makeCFunction(F f) {
    return makeCFunction(std::unique_ptr<HostFunction>(std::make_unique<detail::RawHost<F>>(std::move(f))));
}

template <class Import, class F>
LuaCFunction makeExportCFunction(F f) {
    return makeCFunction(std::unique_ptr<HostFunction>(std::make_unique<detail::ExportHost<Import, F>>(std::move(f))));
}

template <class... Args>
void callGlobalProc(LuaState L, const std::string& dottedName, const Args&... args) {
    if (sizeof...(Args) + 1 > 16 && !checkstack(L, sizeof...(Args) + 1)) throw LuaError("stack overflow");
    getglobalpath(L, dottedName);
    (detail::pushArg(L, args), ...);
    if (pcall(L, static_cast<int>(sizeof...(Args)), 0, 0) != 0) detail::throwCallError(L);
}

template <class R, class... Args>
R callGlobalFunc(LuaState L, const std::string& dottedName, const Args&... args) {
    if (sizeof...(Args) + 1 > 16 && !checkstack(L, sizeof...(Args) + 1)) throw LuaError("stack overflow");
    getglobalpath(L, dottedName);
    (detail::pushArg(L, args), ...);
    if (pcall(L, static_cast<int>(sizeof...(Args)), 1, 0) != 0) detail::throwCallError(L);
    std::optional<R> result = StackValue<R>::peek(L, -1);
    if (!result) detail::throwResultTypeError(L, StackValue<R>::stackType());
    pop(L, 1);
    return std::move(*result);
}

}  // namespace Scripting::LuaModded
