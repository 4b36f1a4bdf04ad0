#include "Shared/Settings.h"

#include <cstdlib>

namespace settings {
namespace {

std::string fromEnvironment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

} // namespace

std::string productListURL()
{
    return fromEnvironment("TIDEWALL_PRODUCT_LIST_URL", "https://brightmoor.example/products.json");
}

std::string productPageURL()
{
    return fromEnvironment("TIDEWALL_PRODUCT_PAGE_URL", "https://brightmoor.example/products/tidewall.html");
}

std::string errorHelpURL()
{
    return fromEnvironment("TIDEWALL_ERROR_HELP_URL", "https://brightmoor.example/help/error.html");
}

std::string donationURL()
{
    return fromEnvironment("TIDEWALL_DONATION_URL", "https://brightmoor.example/donate.html");
}

} // namespace settings
