/*
 * Builds UTF-8 locales with localedef into a given folder and lets a scope point LOCPATH and
 * LC_ALL at one, restoring the process's locale afterwards. DecimalComma and TurkishCase probe
 * whether the process's current locale acts as the built one should.
 */
#include "testing/scratch_locale.h"

#include <cctype>
#include <clocale>
#include <cstdio>

#include "base/files.h"
#include "base/process.h"

namespace testing_support {

namespace {

base::Result<ScratchLocale> MakeLocale(const std::string& folder, const std::string& source) {
  // The name doubles as the locale's subfolder, e.g. source "de_DE" gives "de_DE.UTF-8" under
  // folder, which LC_ALL then names.
  ScratchLocale locale{folder, source + ".UTF-8"};
  if (auto err = base::MkdirAll(folder, 0700)) return err;
  auto made = base::RunProcess(base::Context::Background(),
                               {.path = "localedef", .args = {"-i", source, "-f", "UTF-8", folder + "/" + locale.name}},
                               {.merge_stderr = true});
  if (!made.ok()) return base::WrapPrefix("localedef (scripts/bootstrap installs it)", made.error());
  // Stderr is merged into out, so this message carries localedef's own complaint.
  if (made->exit_code != 0) return base::NewError("localedef failed: " + made->out);
  return locale;
}

}  // namespace

base::Result<ScratchLocale> MakeCommaLocale(const std::string& folder) { return MakeLocale(folder, "de_DE"); }
base::Result<ScratchLocale> MakeTurkishLocale(const std::string& folder) { return MakeLocale(folder, "tr_TR"); }

LocaleEnvironment::LocaleEnvironment(const ScratchLocale& locale)
    : old_(std::setlocale(LC_ALL, nullptr)), path_("LOCPATH", locale.path), all_("LC_ALL", locale.name) {}

LocaleEnvironment::~LocaleEnvironment() { std::setlocale(LC_ALL, old_.c_str()); }

bool DecimalComma() {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  return std::string(std::localeconv()->decimal_point) == "," && std::string(text) == "1,5";
}

bool TurkishCase() { return std::tolower('I') != 'i'; }

}  // namespace testing_support
