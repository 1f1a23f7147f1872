#pragma once
// Locales made by localedef in a scratch folder, so the tests that need one
// need no locale installed (scripts/bootstrap installs the sources, Debian's
// "locales"): one whose numbers take a decimal comma (German), one whose
// letter case does not pair "I" with "i" (Turkish).
#include <string>

#include "base/error.h"
#include "testing/testing.h"

namespace testing_support {

struct ScratchLocale {
  std::string path;  // for LOCPATH
  std::string name;  // for LC_ALL
};

// Makes the locale below folder.
base::Result<ScratchLocale> MakeCommaLocale(const std::string& folder);
base::Result<ScratchLocale> MakeTurkishLocale(const std::string& folder);

// For the scope the environment names the locale, so that what sets the
// process's locale from the environment (setlocale(LC_ALL, ""), as Qt does
// when the window system starts) takes it; this does not set it itself.
// Afterwards the environment and the process's locale are as before.
class LocaleEnvironment {
 public:
  explicit LocaleEnvironment(const ScratchLocale& locale);
  ~LocaleEnvironment();
  LocaleEnvironment(const LocaleEnvironment&) = delete;
  LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;

 private:
  std::string old_;
  ScopedEnv path_, all_;
};

// Whether this process's locale now writes numbers with a decimal comma.
bool DecimalComma();
// Whether this process's locale now lower-cases "I" to anything but "i".
bool TurkishCase();

}  // namespace testing_support
