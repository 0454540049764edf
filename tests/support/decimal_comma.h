// Switches LC_NUMERIC to an installed locale whose decimal separator is a
// comma for as long as it lives, then puts the previous one back.
#ifndef ZELTO_TESTS_DECIMAL_COMMA_H
#define ZELTO_TESTS_DECIMAL_COMMA_H

#include <clocale>
#include <cstring>
#include <string>

namespace zelto::testing {

class DecimalComma {
public:
    DecimalComma() : saved_(std::setlocale(LC_NUMERIC, nullptr)) {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8", "es_ES.UTF-8",
                                 "it_IT.UTF-8", "ru_RU.UTF-8"}) {
            if (std::setlocale(LC_NUMERIC, name) != nullptr &&
                std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
                active_ = name;
                return;
            }
        }
        std::setlocale(LC_NUMERIC, saved_.c_str());
    }
    ~DecimalComma() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
    DecimalComma(const DecimalComma&) = delete;
    DecimalComma& operator=(const DecimalComma&) = delete;

    /** The locale switched to, or nullptr when none with a decimal comma is installed. */
    const char* active() const { return active_; }

private:
    std::string saved_;
    const char* active_ = nullptr;
};

}  // namespace zelto::testing

#endif
