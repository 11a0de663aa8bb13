// stub: replaced by the real file
#include <security/pam_modules.h>
extern "C" {
__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t *, int, int, const char **) { return PAM_AUTH_ERR; }
__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t *, int, int, const char **) { return PAM_SUCCESS; }
}
