# Makes the installer test's release key in KEY_DIR: release-key.pem and trust.cpp, the trust
# root the test's builds carry in place of the publisher's.
file(MAKE_DIRECTORY ${KEY_DIR})
execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${KEY_DIR}/release-key.pem
                RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "openssl genpkey failed")
endif()
execute_process(COMMAND /usr/bin/python3 ${SIGN} --key ${KEY_DIR}/release-key.pem --trust
                OUTPUT_VARIABLE trust OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE printed)
if(NOT printed EQUAL 0)
  message(FATAL_ERROR "sign-release-manifest.py --trust failed")
endif()
file(WRITE ${KEY_DIR}/trust.cpp
"// Made by make-key.cmake: the trust root of the installer test's own release key.
#include \"appupdate/manifest.h\"

namespace appupdate {

Trust OfficialTrust() {
  static const Trust trust = *ParseTrust(R\"(${trust})\");
  return trust;
}

}  // namespace appupdate
")
