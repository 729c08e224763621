#pragma once
// Mocked methods whose bodies are compiled once, in the double's *_testing.cpp.
//
// MOCK_METHOD defines each mocked method in the class, so every unit that includes a double
// instantiates the call machinery of all its methods (argument and result printers, default
// actions, the search for a matching expectation), used or not. A double here lists its methods
// once, in a macro KOVA_FOO_MOCKS(M, C) whose entries read as MOCK_METHOD's arguments after C,
// one line each:
//
//   M(C, int, Get, (const std::string&), (override))
//   M(C, bool, Ready, (), (const, override))
//
// Its class expands KOVA_FOO_MOCKS(KOVA_MOCK_DECLARE, MockFoo) and its *_testing.cpp
// KOVA_FOO_MOCKS(KOVA_MOCK_DEFINE, ns::MockFoo). EXPECT_CALL and ON_CALL work as with MOCK_METHOD.
// The macros build on GoogleMock's own preprocessor helpers, as MOCK_METHOD does.
//
// A method's recorder is built and destroyed where the double's constructor and destructor are,
// and that instantiates the recorder's whole machinery. A double with many methods splits its list
// by area over several units: each area's recorders are the members of a base struct (declared
// with KOVA_MOCK_DECLARE_RECORDER, and defined with the area's methods by KOVA_MOCK_AREA in the
// area's unit), and the class itself declares the methods with KOVA_MOCK_DECLARE_CALLS.
#include <gmock/gmock.h>

#define KOVA_MOCK_DECLARE(C, Ret, Name, Args, Spec)                                                                \
  KOVA_MOCK_DECLARE_(GMOCK_PP_NARG0 Args, Name, GMOCK_INTERNAL_HAS_CONST(Spec), GMOCK_INTERNAL_HAS_OVERRIDE(Spec), \
                     (GMOCK_INTERNAL_SIGNATURE(Ret, Args)))

#define KOVA_MOCK_DEFINE(C, Ret, Name, Args, Spec) \
  KOVA_MOCK_DEFINE_(C, GMOCK_PP_NARG0 Args, Name, GMOCK_INTERNAL_HAS_CONST(Spec), (GMOCK_INTERNAL_SIGNATURE(Ret, Args)))

// In an area's unit: the constructor and destructor of the area's recorder struct A and the
// mocked methods of the area's list METHODS, those of the double C.
#define KOVA_MOCK_AREA(A, METHODS, C) \
  A::A() = default;                   \
  A::~A() = default;                  \
  METHODS(KOVA_MOCK_DEFINE, C)

#define KOVA_MOCK_SIG_(Sig) GMOCK_PP_REMOVE_PARENS(Sig)
#define KOVA_MOCK_CONST_(Const) GMOCK_PP_IF(Const, const, )

#define KOVA_MOCK_DECLARE_CALLS(C, Ret, Name, Args, Spec)                                                        \
  KOVA_MOCK_CALLS_(GMOCK_PP_NARG0 Args, Name, GMOCK_INTERNAL_HAS_CONST(Spec), GMOCK_INTERNAL_HAS_OVERRIDE(Spec), \
                   (GMOCK_INTERNAL_SIGNATURE(Ret, Args)))

#define KOVA_MOCK_DECLARE_RECORDER(C, Ret, Name, Args, Spec) \
  KOVA_MOCK_RECORDER_(Name, (GMOCK_INTERNAL_SIGNATURE(Ret, Args)))

#define KOVA_MOCK_DECLARE_(N, Name, Const, Override, Sig) \
  KOVA_MOCK_CALLS_(N, Name, Const, Override, Sig)         \
  KOVA_MOCK_RECORDER_(Name, Sig)

#define KOVA_MOCK_RECORDER_(Name, Sig) mutable ::testing::FunctionMocker<KOVA_MOCK_SIG_(Sig)> kova_mocker_##Name;

#define KOVA_MOCK_CALLS_(N, Name, Const, Override, Sig)                                                             \
  typename ::testing::internal::Function<KOVA_MOCK_SIG_(Sig)>::Result Name(                                         \
      GMOCK_PP_REPEAT(GMOCK_INTERNAL_PARAMETER, Sig, N)) KOVA_MOCK_CONST_(Const) GMOCK_PP_IF(Override, override, ); \
  ::testing::MockSpec<KOVA_MOCK_SIG_(Sig)> gmock_##Name(GMOCK_PP_REPEAT(GMOCK_INTERNAL_MATCHER_PARAMETER, Sig, N))  \
      KOVA_MOCK_CONST_(Const);                                                                                      \
  ::testing::MockSpec<KOVA_MOCK_SIG_(Sig)> gmock_##Name(                                                            \
      const ::testing::internal::WithoutMatchers&,                                                                  \
      KOVA_MOCK_CONST_(Const)::testing::internal::Function<KOVA_MOCK_SIG_(Sig)>*) const;

#define KOVA_MOCK_DEFINE_(C, N, Name, Const, Sig)                                                         \
  auto C::Name(GMOCK_PP_REPEAT(GMOCK_INTERNAL_PARAMETER, Sig, N)) KOVA_MOCK_CONST_(Const)->               \
      typename ::testing::internal::Function<KOVA_MOCK_SIG_(Sig)>::Result {                               \
    kova_mocker_##Name.SetOwnerAndName(this, #Name);                                                      \
    return kova_mocker_##Name.Invoke(GMOCK_PP_REPEAT(GMOCK_INTERNAL_FORWARD_ARG, Sig, N));                \
  }                                                                                                       \
  auto C::gmock_##Name(GMOCK_PP_REPEAT(GMOCK_INTERNAL_MATCHER_PARAMETER, Sig, N)) KOVA_MOCK_CONST_(Const) \
      ->::testing::MockSpec<KOVA_MOCK_SIG_(Sig)> {                                                        \
    kova_mocker_##Name.RegisterOwner(this);                                                               \
    return kova_mocker_##Name.With(GMOCK_PP_REPEAT(GMOCK_INTERNAL_MATCHER_ARGUMENT, , N));                \
  }                                                                                                       \
  auto C::gmock_##Name(const ::testing::internal::WithoutMatchers&,                                       \
                       KOVA_MOCK_CONST_(Const)::testing::internal::Function<KOVA_MOCK_SIG_(Sig)>*)        \
      const->::testing::MockSpec<KOVA_MOCK_SIG_(Sig)> {                                                   \
    return ::testing::internal::ThisRefAdjuster<KOVA_MOCK_CONST_(Const) int>::Adjust(*this).gmock_##Name( \
        GMOCK_PP_REPEAT(GMOCK_INTERNAL_A_MATCHER_ARGUMENT, Sig, N));                                      \
  }
