#pragma once
// A locale whose numbers take a decimal comma (German), made by localedef in
// a scratch folder, so the tests that need one need no locale installed
// (scripts/bootstrap installs the sources, Debian's "locales").
#include <string>

#include "base/error.h"
#include "testing/testing.h"

namespace testing_support {

struct CommaLocale {
  std::string path;  // for LOCPATH
  std::string name;  // for LC_ALL
};

// Makes the locale below folder.
base::Result<CommaLocale> MakeCommaLocale(const std::string& folder);

// For the scope the environment names the locale, so that what sets the
// process's locale from the environment (setlocale(LC_ALL, ""), as Qt does
// when the window system starts) takes it; this does not set it itself.
// Afterwards the environment and the process's locale are as before.
class CommaLocaleEnvironment {
 public:
  explicit CommaLocaleEnvironment(const CommaLocale& locale);
  ~CommaLocaleEnvironment();
  CommaLocaleEnvironment(const CommaLocaleEnvironment&) = delete;
  CommaLocaleEnvironment& operator=(const CommaLocaleEnvironment&) = delete;

 private:
  std::string old_;
  ScopedEnv path_, all_;
};

// Whether this process's locale now writes numbers with a decimal comma.
bool DecimalComma();

}  // namespace testing_support
