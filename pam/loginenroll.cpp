// stub: replaced by the real file
#include "loginenroll.h"
int zmloginenroll_run(int, char **) { return 1; }
