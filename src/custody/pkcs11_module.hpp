// A PKCS#11 module, the shared library through which a token (an HSM, a smart card, a token
// kept in files) is reached: opened with dlopen at the path its user gives, only when a run
// asks for a token, and used through the function list it exports. The standard header is
// p11-kit's, in its GNU form, whose names are the standard's without the compatibility
// macros (`value`, `count`, ...) that would rename members across the program.
#pragma once

#ifndef CRYPTOKI_GNU
#define CRYPTOKI_GNU 1
#endif
#include <p11-kit/pkcs11.h>

#include <expected>
#include <string>
#include <string_view>

namespace keysplit::custody {

// CK_BBOOL's values, which the GNU form of the header does not name.
inline constexpr unsigned char kCkTrue = 1;
inline constexpr unsigned char kCkFalse = 0;

// The name of a PKCS#11 return value: "CKR_PIN_INCORRECT"; one the table lacks as
// "CKR_0x000001A0". Vendor-defined values as "CKR_VENDOR_DEFINED+0x00000012".
std::string returnValueName(ck_rv_t rv);

// Opens the module at `path` (RTLD_NOW, RTLD_LOCAL) and returns its function list. The
// library stays loaded until the process ends: a module's own cleanup at unload is no part
// of PKCS#11, and C_Finalize is what ends its work. Errors, one line each:
//   PKCS#11 module "<path>": <the dynamic loader's reason>
//   PKCS#11 module "<path>" has no C_GetFunctionList: not a PKCS#11 module
//   PKCS#11 module "<path>": C_GetFunctionList failed: CKR_...
std::expected<ck_function_list*, std::string> openPkcs11Module(std::string_view path);

}  // namespace keysplit::custody
