/* Link-time stand-in of libbrevant.so holding nothing but the numbered
 * symbols. libkzo.so links against it, so an import outside the list fails
 * the link. */
#include "kzo/interface_numbers.h"

#define KZO_SERVICE_FN(n) void n(void) {}
#define KZO_SERVICE_WORD(n) unsigned n;
#define KZO_SERVICE_TABLE(n, count) unsigned n[count][2];
#include "kzo/host_services.def"
