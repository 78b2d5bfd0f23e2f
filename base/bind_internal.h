// How bind.h builds a BindState for a functor and its bound arguments.
// Nothing here is for direct use.
#ifndef BASE_BIND_INTERNAL_H_
#define BASE_BIND_INTERNAL_H_

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/bind_state.h"
#include "base/memory/weak_ptr.h"

namespace base {
namespace bind_internal {

template <typename... Types>
struct TypeList {};

// The return type and parameter list of what can be bound: function pointers,
// member-function pointers (whose receiver is the first bound argument) and
// callable objects with one operator() such as lambdas.
template <typename Functor, typename = void>
struct FunctorTraits;

template <typename R, typename... Params>
struct FunctorTraits<R (*)(Params...)> {
  using Return = R;
  using ParamList = TypeList<Params...>;
  static constexpr bool kIsMethod = false;
};

template <typename R, typename... Params>
struct FunctorTraits<R (*)(Params...) noexcept> : FunctorTraits<R (*)(Params...)> {};

template <typename R, typename C, typename... Params>
struct FunctorTraits<R (C::*)(Params...)> {
  using Return = R;
  using ParamList = TypeList<Params...>;
  static constexpr bool kIsMethod = true;
};

template <typename R, typename C, typename... Params>
struct FunctorTraits<R (C::*)(Params...) const> : FunctorTraits<R (C::*)(Params...)> {};
template <typename R, typename C, typename... Params>
struct FunctorTraits<R (C::*)(Params...) noexcept> : FunctorTraits<R (C::*)(Params...)> {};
template <typename R, typename C, typename... Params>
struct FunctorTraits<R (C::*)(Params...) const noexcept> : FunctorTraits<R (C::*)(Params...)> {};

template <typename Callable>
struct FunctorTraits<Callable, std::void_t<decltype(&Callable::operator())>>
    : FunctorTraits<decltype(&Callable::operator())> {
  static constexpr bool kIsMethod = false;
};

// R(Params...) without its first |kDropped| parameters.
template <typename R, size_t kDropped, typename... Params, size_t... I>
auto DropParams(TypeList<Params...>, std::index_sequence<I...>)
    -> R (*)(std::tuple_element_t<kDropped + I, std::tuple<Params...>>...);

template <typename... Params>
constexpr size_t CountParams(TypeList<Params...>) {
  return sizeof...(Params);
}

template <typename Functor, size_t kBoundCount>
struct UnboundRunTypeOf {
  using Traits = FunctorTraits<Functor>;
  // A method's receiver is bound but is not one of its parameters.
  static constexpr size_t kBoundParams = kBoundCount - (Traits::kIsMethod ? 1 : 0);
  static constexpr size_t kParamCount = CountParams(typename Traits::ParamList());
  static_assert(!Traits::kIsMethod || kBoundCount >= 1, "a method needs a bound receiver");
  static_assert(kBoundParams <= kParamCount, "more arguments bound than the functor takes");

  using Type = std::remove_pointer_t<decltype(DropParams<typename Traits::Return, kBoundParams>(
      typename Traits::ParamList(),
      std::make_index_sequence<kParamCount - kBoundParams>()))>;
};

// The signature of the callback that binding |Bound| to |Functor| makes.
template <typename Functor, size_t kBoundCount>
using UnboundRunType = typename UnboundRunTypeOf<Functor, kBoundCount>::Type;

template <typename T>
struct IsWeakPtr : std::false_type {};
template <typename T>
struct IsWeakPtr<WeakPtr<T>> : std::true_type {};

// A method whose receiver is a WeakPtr is skipped once the receiver is gone.
template <typename Functor, typename... Bound>
constexpr bool HasWeakReceiver() {
  if constexpr (sizeof...(Bound) == 0 || !std::is_member_function_pointer_v<Functor>) {
    return false;
  } else {
    return IsWeakPtr<std::tuple_element_t<0, std::tuple<Bound...>>>::value;
  }
}

// The BindState for one functor type and bound-argument list.
template <typename Functor, typename... Bound>
struct BindStateOf final : BindState {
  template <typename F, typename... B>
  BindStateOf(InvokeFunction invoke, QueryFunction query, F&& f, B&&... b)
      : BindState(invoke, &Destroy, query),
        functor(std::forward<F>(f)),
        bound(std::forward<B>(b)...) {}

  static void Destroy(const BindState* state) { delete static_cast<const BindStateOf*>(state); }

  static bool QueryWeakReceiver(const BindState* state, CancellationQuery query) {
    const auto& receiver = std::get<0>(static_cast<const BindStateOf*>(state)->bound);
    return query == CancellationQuery::kIsCancelled ? !receiver.Get() : receiver.MaybeValid();
  }

  Functor functor;
  std::tuple<Bound...> bound;
};

// A one-shot state hands its bound arguments to the functor by move (they
// are used once); a repeatable one passes them as lvalues.
template <bool kConsume, typename T>
decltype(auto) PassBound(T& value) {
  if constexpr (kConsume)
    return std::move(value);
  else
    return (value);
}

template <typename State, bool kConsume, bool kWeak, typename RunType>
struct Invoker;

template <typename State, bool kConsume, bool kWeak, typename R, typename... Args>
struct Invoker<State, kConsume, kWeak, R(Args...)> {
  static R Invoke(BindState* base, Args&&... args) {
    State* state = static_cast<State*>(base);
    constexpr size_t kBound = std::tuple_size_v<decltype(state->bound)>;
    if constexpr (kWeak) {
      return InvokeOnWeakReceiver(state, std::make_index_sequence<kBound - 1>(),
                                  std::forward<Args>(args)...);
    } else {
      return InvokeDirectly(state, std::make_index_sequence<kBound>(), std::forward<Args>(args)...);
    }
  }

  template <size_t... I>
  static R InvokeDirectly(State* state, std::index_sequence<I...>, Args&&... args) {
    return std::invoke(PassBound<kConsume>(state->functor),
                       PassBound<kConsume>(std::get<I>(state->bound))...,
                       std::forward<Args>(args)...);
  }

  template <size_t... I>
  static void InvokeOnWeakReceiver(State* state, std::index_sequence<I...>, Args&&... args) {
    auto* receiver = std::get<0>(state->bound).Get();
    if (!receiver)
      return;
    std::invoke(state->functor, receiver, PassBound<kConsume>(std::get<I + 1>(state->bound))...,
                std::forward<Args>(args)...);
  }
};

// Allocates the state (count 1) for |functor| and |bound|. kConsume: the
// callback runs once and may move the bound arguments out.
template <bool kConsume, typename Functor, typename... Bound>
BindState* MakeBindState(Functor&& functor, Bound&&... bound) {
  using FunctorType = std::decay_t<Functor>;
  using State = BindStateOf<FunctorType, std::decay_t<Bound>...>;
  using RunType = UnboundRunType<FunctorType, sizeof...(Bound)>;
  constexpr bool kWeak = HasWeakReceiver<FunctorType, std::decay_t<Bound>...>();
  static_assert(!kWeak || std::is_void_v<typename FunctorTraits<FunctorType>::Return>,
                "a method on a weak receiver must return void: it may not run");

  auto invoke = &Invoker<State, kConsume, kWeak, RunType>::Invoke;
  BindState::QueryFunction query = &BindState::NeverCancelled;
  if constexpr (kWeak)
    query = &State::QueryWeakReceiver;
  return new State(reinterpret_cast<BindState::InvokeFunction>(invoke), query,
                   std::forward<Functor>(functor), std::forward<Bound>(bound)...);
}

}  // namespace bind_internal
}  // namespace base

#endif  // BASE_BIND_INTERNAL_H_
