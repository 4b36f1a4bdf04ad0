#pragma once
// What an executable's signature says. Here the distribution's package database vouches for
// code: a file that an installed package lists, unchanged since it was installed, is validly
// signed by the platform's maker, and so satisfies both "anchor apple" and "anchor apple generic".
// Every check is static: it looks at the file's contents, never at a running process's memory.
#include "Daemon/SigningInfo.h"
#include "Platform/BundleReader.h"
#include "Platform/PackageDatabase.h"

#include <optional>
#include <string>

// The signing information of an open executable, known by its path; an application's receipt
// is checked against the roots in the file receiptRoots. Never fails: every failure is a
// nonzero signatureStatus.
SigningInfo extractSigningInfo(const platform::ExecutableFile& file, const std::string& receiptRoots,
                               const platform::PackageDatabase& database = platform::systemPackageDatabase());
// The same for the regular file that exec would run for path (empty: no path).
SigningInfo extractSigningInfo(const std::string& path, const std::string& receiptRoots,
                               const platform::PackageDatabase& database = platform::systemPackageDatabase());

// The file is the platform maker's own code ("anchor apple").
bool isAppleBinary(const std::string& path,
                   const platform::PackageDatabase& database = platform::systemPackageDatabase());

// The file is signed under the platform maker's root ("anchor apple generic").
bool isSignedDevID(const std::string& path,
                   const platform::PackageDatabase& database = platform::systemPackageDatabase());

// The file is the main executable of an application bundle that holds a valid App Store
// receipt, one that chains to the roots in the file receiptRoots.
bool fromAppStore(const std::string& path, const std::string& receiptRoots,
                  const platform::PackageDatabase& database = platform::systemPackageDatabase());

// The innermost enclosing bundle whose main executable is exactly path; the root is never tried.
std::optional<platform::BundleReader> findAppBundle(const std::string& path);
