/* A name service module that knows one name, standing in for a source of
 * the system resolver beside the hosts file and DNS (mDNS, the machine's own
 * name): bound over a module glibc has, in a test's own mount namespace, it
 * answers "other-source.names.test" with 127.0.0.9 at once, holds a name
 * holding "sourcestall" for two minutes before it says it does not know it
 * (as a source whose own server stalls), and knows no other name. Each name
 * asked is written as a line to the file PELKO_NSS_STANDIN_LOG names, if
 * set. */

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

static const char known[] = "other-source.names.test";
static const unsigned char address[4] = {127, 0, 0, 9};
static const unsigned stall_seconds = 120;

/* Notes the name, and holds one that stalls. */
static void asked(const char* name) {
    const char* log = getenv("PELKO_NSS_STANDIN_LOG");
    if (log != NULL) {
        const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char line[300];
            const size_t n = strnlen(name, sizeof line - 2);
            memcpy(line, name, n);
            line[n] = '\n';
            (void)write(fd, line, n + 1);
            close(fd);
        }
    }
    if (strstr(name, "sourcestall") != NULL) {
        unsigned left = stall_seconds;
        while (left > 0) {
            left = sleep(left);
        }
    }
}

/* What getaddrinfo asks first. */
enum nss_status _nss_hesiod_gethostbyname4_r(const char* name, struct gaih_addrtuple** pat,
                                             char* buffer, size_t buflen, int* errnop, int* herrnop,
                                             int* ttlp) {
    (void)ttlp;
    asked(name);
    if (strcasecmp(name, known) != 0) {
        *errnop = ENOENT;
        *herrnop = HOST_NOT_FOUND;
        return NSS_STATUS_NOTFOUND;
    }
    const size_t need = sizeof(struct gaih_addrtuple) + sizeof known;
    if (buflen < need) {
        *errnop = ERANGE;
        *herrnop = NETDB_INTERNAL;
        return NSS_STATUS_TRYAGAIN;
    }
    struct gaih_addrtuple* t = (struct gaih_addrtuple*)buffer;
    char* copy = buffer + sizeof *t;
    memcpy(copy, known, sizeof known);
    memset(t, 0, sizeof *t);
    t->name = copy;
    t->family = AF_INET;
    memcpy(t->addr, address, sizeof address);
    *pat = t;
    return NSS_STATUS_SUCCESS;
}

/* The older entry, for callers that ask by family. */
enum nss_status _nss_hesiod_gethostbyname2_r(const char* name, int af, struct hostent* result,
                                             char* buffer, size_t buflen, int* errnop,
                                             int* herrnop) {
    asked(name);
    if (af != AF_INET || strcasecmp(name, known) != 0) {
        *errnop = ENOENT;
        *herrnop = HOST_NOT_FOUND;
        return NSS_STATUS_NOTFOUND;
    }
    /* The name, one address and the two lists' ends, pointer-aligned. */
    const size_t need = 4 * sizeof(char*) + sizeof address + sizeof known;
    if (buflen < need) {
        *errnop = ERANGE;
        *herrnop = NETDB_INTERNAL;
        return NSS_STATUS_TRYAGAIN;
    }
    char** lists = (char**)buffer;
    char* addr = buffer + 4 * sizeof(char*);
    char* copy = addr + sizeof address;
    memcpy(addr, address, sizeof address);
    memcpy(copy, known, sizeof known);
    lists[0] = addr; /* h_addr_list */
    lists[1] = NULL;
    lists[2] = NULL; /* h_aliases */
    result->h_name = copy;
    result->h_aliases = &lists[2];
    result->h_addrtype = AF_INET;
    result->h_length = sizeof address;
    result->h_addr_list = lists;
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_hesiod_gethostbyname_r(const char* name, struct hostent* result, char* buffer,
                                            size_t buflen, int* errnop, int* herrnop) {
    return _nss_hesiod_gethostbyname2_r(name, AF_INET, result, buffer, buflen, errnop, herrnop);
}
