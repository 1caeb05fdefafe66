// libcurl, loaded on first use. Linking it would load, at start, everything it
// depends on in Debian (OpenSSL and GnuTLS, Kerberos, LDAP, SASL, SSH, RTMP, PSL,
// IDN...): about 5.5 MiB of resident memory in an agent that needs none of it
// until a request fetches from the client or the init service. So the agent is
// not linked against libcurl: these definitions of the libcurl functions it calls
// load the library at the first call and forward to it. A libcurl function used
// elsewhere needs its line here (the link fails until it has one).
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rename the definitions below
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace {

void* library() {
  static void* const handle = [] {
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) std::fprintf(stderr, "libcurl could not be loaded: %s\n", ::dlerror());
    return h;
  }();
  return handle;
}

template <class Fn>
Fn resolve(const char* name) {
  void* h = library();
  return h ? reinterpret_cast<Fn>(::dlsym(h, name)) : nullptr;
}

}  // namespace

// Each forwarder resolves its function once; without the library it gives the
// failure value the caller already handles.
#define ZEL_CURL_FORWARD(ret, name, fail, params, args)            \
  ret name params {                                                \
    static const auto fn = resolve<ret(*) params>(#name);          \
    if (!fn) return fail;                                          \
    return fn args;                                                \
  }
#define ZEL_CURL_FORWARD_VOID(name, params, args)                  \
  void name params {                                               \
    static const auto fn = resolve<void(*) params>(#name);         \
    if (fn) fn args;                                               \
  }

extern "C" {

ZEL_CURL_FORWARD(CURLcode, curl_global_init, CURLE_FAILED_INIT, (long flags), (flags))
ZEL_CURL_FORWARD_VOID(curl_global_cleanup, (void), ())
ZEL_CURL_FORWARD(CURL*, curl_easy_init, nullptr, (void), ())
ZEL_CURL_FORWARD_VOID(curl_easy_cleanup, (CURL * c), (c))
ZEL_CURL_FORWARD_VOID(curl_easy_reset, (CURL * c), (c))
ZEL_CURL_FORWARD(CURLcode, curl_easy_perform, CURLE_FAILED_INIT, (CURL * c), (c))
ZEL_CURL_FORWARD(CURLcode, curl_easy_pause, CURLE_FAILED_INIT, (CURL * c, int bitmask), (c, bitmask))
ZEL_CURL_FORWARD(const char*, curl_easy_strerror, "libcurl could not be loaded", (CURLcode code), (code))
ZEL_CURL_FORWARD(char*, curl_easy_escape, nullptr, (CURL * c, const char* s, int n), (c, s, n))
ZEL_CURL_FORWARD(char*, curl_easy_unescape, nullptr, (CURL * c, const char* s, int n, int* out), (c, s, n, out))
ZEL_CURL_FORWARD_VOID(curl_free, (void* p), (p))
ZEL_CURL_FORWARD(char*, curl_version, nullptr, (void), ())
ZEL_CURL_FORWARD(curl_slist*, curl_slist_append, nullptr, (curl_slist * l, const char* s), (l, s))
ZEL_CURL_FORWARD_VOID(curl_slist_free_all, (curl_slist * l), (l))
ZEL_CURL_FORWARD(CURLU*, curl_url, nullptr, (void), ())
ZEL_CURL_FORWARD_VOID(curl_url_cleanup, (CURLU * u), (u))
ZEL_CURL_FORWARD(CURLU*, curl_url_dup, nullptr, (CURLU * u), (u))
ZEL_CURL_FORWARD(CURLUcode, curl_url_get, CURLUE_OUT_OF_MEMORY,
                 (CURLU * u, CURLUPart what, char** part, unsigned int flags), (u, what, part, flags))
ZEL_CURL_FORWARD(CURLUcode, curl_url_set, CURLUE_OUT_OF_MEMORY,
                 (CURLU * u, CURLUPart what, const char* part, unsigned int flags), (u, what, part, flags))
ZEL_CURL_FORWARD(const char*, curl_url_strerror, "libcurl could not be loaded", (CURLUcode code), (code))

// The variadic two take exactly one argument, whose type the option's number
// range tells (as libcurl itself reads it).
CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  static const auto fn = resolve<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = fn(c, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    r = fn(c, option, va_arg(ap, curl_off_t));
  } else {
    r = fn(c, option, va_arg(ap, void*));  // data, function and blob pointers alike
  }
  va_end(ap);
  return r;
}

CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  static const auto fn = resolve<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every kind of info is written through a pointer
  va_end(ap);
  return fn(c, info, out);
}

}  // extern "C"
