#pragma once
// The maker's web addresses. Each has a default on the maker's site and can be set through
// the environment (the unit file or the installer's caller), e.g. to point tests at 127.0.0.1.
#include <string>

namespace settings {

std::string productListURL(); // TIDEWALL_PRODUCT_LIST_URL
std::string productPageURL(); // TIDEWALL_PRODUCT_PAGE_URL
std::string errorHelpURL();   // TIDEWALL_ERROR_HELP_URL
std::string donationURL();    // TIDEWALL_DONATION_URL

} // namespace settings
