#pragma once
// The folders whose documents keep their originals before an unproven writer changes them: the
// console user's folders for documents, the desktop, pictures, music and videos (where the
// user's user-dirs.dirs puts them, else their usual names in the home), and the folders the
// administrator names. A user may move their own folders, but only within their home: the
// daemon never guards a place outside it because a user's file says so.
#include <string>
#include <vector>

// The user's folders, as the text of their user-dirs.dirs gives them (home not root-prefixed):
// every entry it names within the home, the usual folder for one it leaves out, none for one
// it sets to the home itself (which turns that folder off).
std::vector<std::string> userDocumentFolders(const std::string& home, const std::string& userDirsText);

// The folders to guard for a console user: theirs (user-dirs.dirs read from their home under
// rootPrefix) and the administrator's, each under rootPrefix, each once.
std::vector<std::string> guardedFolders(const std::string& rootPrefix, const std::string& home,
                                        const std::vector<std::string>& administratorFolders);
