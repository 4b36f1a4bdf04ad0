// Hostile bytes for the receipt reader: each input is tried as a whole signed container and as
// a bare attribute set, and whatever parses is checked against a bundle.
#include "Daemon/AppReceipt.h"

#include "Shared/InstalledLayout.h"
#include "tests/support/BundleFixture.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::optional<platform::BundleReader> sampleBundle;
std::string receiptRoots;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A staged daemon directory with the test receipt roots, so signed seeds reach the parser.
    char stage[] = "/tmp/receipt-fuzz-XXXXXX";
    if (!mkdtemp(stage)) {
        std::abort();
    }
    receiptRoots = layout::daemonFileUnder(stage, layout::receiptRootsName);
    std::filesystem::create_directories(std::filesystem::path(receiptRoots).parent_path());
    std::filesystem::copy_file(TIDEWALL_FIXTURE_DIR "/receipts/roots.pem", receiptRoots);
    const std::filesystem::path bundle = std::filesystem::path(stage) / "Sample.app";
    writeInfoPlist(bundle.string(), {{"CFBundleIdentifier", "com.example.Sample"}, {"CFBundleShortVersionString", "1.4"}});
    sampleBundle = platform::BundleReader::open(bundle.string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::optional<ReceiptBytes> computer = ReceiptBytes{0x02, 0x54, 0x57, 0x00, 0x00, 0x01};
    AppReceipt receipt;
    receipt.encodedData.assign(data, data + size);
    if (auto content = receipt.decode(receiptRoots)) {
        receipt.decodedData = std::move(*content);
        if (auto parsed = receipt.parse()) {
            receipt.components = std::move(*parsed);
            verifyReceipt(*sampleBundle, receipt, computer);
        }
    }
    receipt.decodedData.assign(data, data + size);
    if (auto parsed = receipt.parse()) {
        receipt.components = std::move(*parsed);
        verifyReceipt(*sampleBundle, receipt, computer);
    }
    return 0;
}
