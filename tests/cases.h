// The one table style of the suites: a parameterized test over a table of cases, each case a
// struct whose first member, `name`, says in words what the case is ("a leading blank"). The
// test's name is made of those words ("ALeadingBlank"), and a failure prints them:
//
//   INSTANTIATE_TEST_SUITE_P(Pieces, Lookalike, testing::ValuesIn(kLookalikes), cases::testName<LookalikeCase>);
//
// with `using cases::operator<<;` in the suite's namespace.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace cases {

// The case's name as a test name: letters, digits and underscores kept, every other character
// dropped, and the letter after a dropped one (and the first) in capitals.
template <typename Case>
std::string testName(const testing::TestParamInfo<Case>& info) {
  const std::string words = info.param.name;
  std::string name;
  bool capital = true;
  for (const char c : words) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) == 0 && c != '_') {
      capital = true;
      continue;
    }
    name += capital ? static_cast<char>(std::toupper(byte)) : c;
    capital = false;
  }
  return name;
}

// A case prints as its name.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(os << c.name) {
  return os << c.name;
}

}  // namespace cases
