// Preloaded into test runs so that nothing they start reaches past loopback:
// a lookup of any name but "localhost" is refused as unknown, and a connection
// to an address outside loopback is refused as unreachable. When
// NORVEL_LOOPBACK_GUARD_LOG names a file, each one is recorded there, one line
// each, so the run can fail on it. Names under ".invalid" never resolve
// anywhere; they are refused without a record, as a resolver would.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

static int ends_with(const char* text, const char* suffix) {
  size_t n = strlen(text), m = strlen(suffix);
  if (n > 0 && text[n - 1] == '.') --n;  // a rooted name
  return n >= m && strncasecmp(text + n - m, suffix, m) == 0;
}

static int is_address(const char* node) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, node, buffer) == 1 || inet_pton(AF_INET6, node, buffer) == 1;
}

static int is_local(const char* node) {
  return strcasecmp(node, "localhost") == 0 || strcasecmp(node, "localhost.") == 0 ||
         ends_with(node, ".localhost");
}

static void record(const char* node) {
  const char* path = getenv("NORVEL_LOOPBACK_GUARD_LOG");
  if (path == NULL || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[300];
  size_t n = strnlen(node, sizeof line - 2);
  memcpy(line, node, n);
  line[n++] = '\n';
  ssize_t written = write(fd, line, n);  // one O_APPEND write: lines never interleave
  (void)written;
  close(fd);
}

// 1 when the lookup may go ahead.
static int allowed(const char* node) {
  if (node == NULL || is_address(node) || is_local(node)) return 1;
  if (!ends_with(node, ".invalid")) record(node);
  return 0;
}

static int is_loopback(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const struct sockaddr_in* v4 = (const struct sockaddr_in*)address;
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const struct in6_addr* a = &((const struct sockaddr_in6*)address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(a) || (IN6_IS_ADDR_V4MAPPED(a) && a->s6_addr[12] == 127);
  }
  return 1;  // local sockets and the like
}

typedef int (*Connect)(int, const struct sockaddr*, socklen_t);
static Connect real_connect;

typedef int (*GetAddrInfo)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
typedef struct hostent* (*GetHostByName)(const char*);
static GetAddrInfo real_getaddrinfo;
static GetHostByName real_gethostbyname;

// Looked up once, before any thread of the program exists.
__attribute__((constructor)) static void find_real_functions(void) {
  real_getaddrinfo = (GetAddrInfo)dlsym(RTLD_NEXT, "getaddrinfo");
  real_gethostbyname = (GetHostByName)dlsym(RTLD_NEXT, "gethostbyname");
  real_connect = (Connect)dlsym(RTLD_NEXT, "connect");
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
  if (address != NULL && !is_loopback(address)) {
    char text[INET6_ADDRSTRLEN + 8] = "connect ";
    const void* raw = address->sa_family == AF_INET
                          ? (const void*)&((const struct sockaddr_in*)address)->sin_addr
                          : (const void*)&((const struct sockaddr_in6*)address)->sin6_addr;
    inet_ntop(address->sa_family, raw, text + 8, INET6_ADDRSTRLEN);
    record(text);
    errno = ENETUNREACH;
    return -1;
  }
  return real_connect(fd, address, length);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  if (!allowed(node)) return EAI_NONAME;
  return real_getaddrinfo(node, service, hints, res);
}

struct hostent* gethostbyname(const char* name) {
  if (!allowed(name)) {
    h_errno = HOST_NOT_FOUND;
    return NULL;
  }
  return real_gethostbyname(name);
}
