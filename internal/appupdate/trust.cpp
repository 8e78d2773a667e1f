// The release trust root, alone in its file: a test build links a definition of its own in place
// of this one, so that a copy of the programs trusts a key the tests made.
#include "appupdate/manifest.h"

namespace appupdate {

Trust OfficialTrust() {
  // The publisher's release key; its private half signs releases and never enters the tree.
  static const Trust trust = *ParseTrust(
      R"({"keyId":"8977dbea8b7b384c85a451cf8ac109d8","publicKey":"I3gOUZ/pbzzSy4o6J8Wt3Uk94S8aQwbVXGNLIZlz1j8="})");
  return trust;
}

}  // namespace appupdate
