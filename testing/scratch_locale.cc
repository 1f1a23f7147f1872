#include "testing/comma_locale.h"

#include <clocale>
#include <cstdio>

#include "base/files.h"
#include "base/process.h"

namespace testing_support {

base::Result<CommaLocale> MakeCommaLocale(const std::string& folder) {
  CommaLocale locale{folder, "de_DE.UTF-8"};
  if (auto err = base::MkdirAll(folder, 0700)) return err;
  auto made = base::RunProcess(base::Context::Background(),
                               {.path = "localedef", .args = {"-i", "de_DE", "-f", "UTF-8", folder + "/" + locale.name}},
                               {.merge_stderr = true});
  if (!made.ok()) return base::WrapPrefix("localedef (scripts/bootstrap installs it)", made.error());
  if (made->exit_code != 0) return base::NewError("localedef failed: " + made->out);
  return locale;
}

CommaLocaleEnvironment::CommaLocaleEnvironment(const CommaLocale& locale)
    : old_(std::setlocale(LC_ALL, nullptr)), path_("LOCPATH", locale.path), all_("LC_ALL", locale.name) {}

CommaLocaleEnvironment::~CommaLocaleEnvironment() { std::setlocale(LC_ALL, old_.c_str()); }

bool DecimalComma() {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  return std::string(std::localeconv()->decimal_point) == "," && std::string(text) == "1,5";
}

}  // namespace testing_support
