/* kelvaro-floor-loop: the inventory check as a small C program on libcurl alone, the floor the
 * paired runs measure the program and the Python loop against.
 *
 *   kelvaro-floor-loop --url URL [--interval-ms 1] [--seconds 10] [--checks N] [--reply-times]
 *
 * One easy handle, kept (and with it its kept-alive connection), sends the request the program
 * sends: the same request line, the same header lines in the same order and the same form. The
 * reply is cut at its first zero byte, the member "invent" is found by a hand-written scan, and
 * one line of the program's form (2026-1-22 12:34:56:123 >>> Stock:5, CR LF) is kept in memory
 * per check. The schedule is bench/baseline.py's: a check starts every interval, back to back
 * when one takes longer. CPU is the whole process's (getrusage, user + system) over the checks.
 * Prints its figures as one line of JSON with the baseline's names.
 *
 * With --reply-times (against an exchange started with --tag-replies) it also measures the time
 * from the exchange's writing of each reply to its line joining the log, on CLOCK_MONOTONIC. */
#define _GNU_SOURCE /* memmem */
#include <curl/curl.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#define FORM "productId=1610002&inventoryId=201509070000001127"
#define USER_AGENT "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"
/* A reply longer than this fails the check (an empty stock), as the program's cap would. */
#define MAX_REPLY 65536

struct buffer {
  char* data;
  size_t size, capacity;
  int overflow;
};

static size_t collect(char* data, size_t size, size_t count, void* user) {
  struct buffer* b = user;
  size_t n = size * count;
  if (b->size + n > b->capacity) {
    b->overflow = 1;
    return 0; /* ends the transfer with an error */
  }
  memcpy(b->data + b->size, data, n);
  b->size += n;
  return n;
}

static size_t ignore(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  return size * count;
}

static double seconds_of(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int64_t monotonic_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec * 1e-6 +
         (double)u.ru_stime.tv_sec + (double)u.ru_stime.tv_usec * 1e-6;
}

static long resident_bytes(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  if (!f) {
    return 0;
  }
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) {
      kib = strtol(line + 6, NULL, 10);
      break;
    }
  }
  fclose(f);
  return kib * 1024;
}

static int is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* The value of the member "invent" of a JSON object as it stands in the reply (a number, a
 * literal or a string with its quotes), copied to `out`; empty when there is none. A scan, not a
 * parse: it takes the first "invent" followed by a colon. */
static void stock_text(const char* reply, size_t size, char* out, size_t room) {
  static const char key[] = "\"invent\"";
  const char* end = reply + size;
  const char* p = reply;
  out[0] = 0;
  while ((p = memmem(p, (size_t)(end - p), key, sizeof key - 1)) != NULL) {
    const char* q = p + sizeof key - 1;
    while (q < end && is_space(*q)) {
      ++q;
    }
    if (q < end && *q == ':') {
      const char* v = q + 1;
      const char* w;
      size_t n;
      while (v < end && is_space(*v)) {
        ++v;
      }
      w = v;
      if (w < end && *w == '"') {
        for (++w; w < end && *w != '"'; ++w) {
          if (*w == '\\' && w + 1 < end) {
            ++w;
          }
        }
        if (w < end) {
          ++w;
        }
      } else {
        while (w < end && *w != ',' && *w != '}' && *w != ']' && !is_space(*w)) {
          ++w;
        }
      }
      n = (size_t)(w - v);
      if (n >= room) {
        n = room - 1;
      }
      memcpy(out, v, n);
      out[n] = 0;
      return;
    }
    p = q;
  }
}

/* The log: every line kept, as the program's log box and the baseline's list keep them. */
struct line_log {
  char* text;
  size_t size, capacity;
  size_t* starts; /* where each line begins */
  int64_t* arrivals; /* CLOCK_MONOTONIC when it joined the log */
  size_t count, room;
};

static int log_line(struct line_log* log, const char* line, size_t n) {
  if (log->size + n > log->capacity) {
    size_t capacity = log->capacity ? log->capacity * 2 : 1 << 20;
    char* text;
    while (capacity < log->size + n) {
      capacity *= 2;
    }
    text = realloc(log->text, capacity);
    if (!text) {
      return 0;
    }
    log->text = text;
    log->capacity = capacity;
  }
  if (log->count == log->room) {
    size_t room = log->room ? log->room * 2 : 4096;
    size_t* starts = realloc(log->starts, room * sizeof *starts);
    int64_t* arrivals;
    if (!starts) {
      return 0;
    }
    log->starts = starts;
    arrivals = realloc(log->arrivals, room * sizeof *arrivals);
    if (!arrivals) {
      return 0;
    }
    log->arrivals = arrivals;
    log->room = room;
  }
  memcpy(log->text + log->size, line, n);
  log->starts[log->count] = log->size;
  log->size += n;
  log->arrivals[log->count] = monotonic_ns();
  ++log->count;
  return 1;
}

static int compare_doubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

/* The q-quantile of n samples (sorted here), interpolated as the baseline does. */
static double quantile(double* samples, size_t n, double q) {
  double position, fraction;
  size_t index;
  if (n == 0) {
    return 0;
  }
  qsort(samples, n, sizeof *samples, compare_doubles);
  position = q * (double)(n - 1);
  index = (size_t)position;
  if (index + 1 >= n) {
    return samples[n - 1];
  }
  fraction = position - (double)index;
  return samples[index] * (1 - fraction) + samples[index + 1] * fraction;
}

/* The exchange's reply times since the last call: times[tag - first] for the tags first to
 * first + count - 1 (0 where a tag is missing). `times` may be NULL: the times are only taken. */
struct reply_times {
  int64_t* times;
  unsigned long long first;
  size_t count;
};

static int parse_row(const char* p, const char* end, unsigned long long* tag,
                     unsigned long long* at) {
  char row[64];
  size_t n = (size_t)(end - p);
  if (n >= sizeof row) {
    return 0;
  }
  memcpy(row, p, n);
  row[n] = 0;
  return sscanf(row, "%llu %llu", tag, at) == 2;
}

static int take_reply_times(const char* centre, struct reply_times* out) {
  char url[1100];
  struct buffer b = {0};
  CURL* easy = curl_easy_init();
  int ok;
  if (!easy) {
    return 0;
  }
  b.capacity = 64u << 20;
  b.data = malloc(b.capacity);
  if (!b.data) {
    curl_easy_cleanup(easy);
    return 0;
  }
  snprintf(url, sizeof url, "%s/demo/reply-times", centre);
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &b);
  ok = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_cleanup(easy);
  if (ok && out) {
    unsigned long long low = ~0ull, high = 0, tag, at;
    const char* end = b.data + b.size;
    int pass;
    for (pass = 0; pass < 2 && ok; ++pass) {
      const char* p = b.data;
      if (pass == 1) {
        out->first = low;
        out->count = high >= low ? (size_t)(high - low + 1) : 0;
        out->times = calloc(out->count + 1, sizeof *out->times);
        ok = out->times != NULL;
      }
      while (ok && p < end) {
        const char* eol = memchr(p, '\n', (size_t)(end - p));
        if (parse_row(p, eol ? eol : end, &tag, &at)) {
          if (pass == 0) {
            low = tag < low ? tag : low;
            high = tag > high ? tag : high;
          } else {
            out->times[tag - out->first] = (int64_t)at;
          }
        }
        p = eol ? eol + 1 : end;
      }
    }
  }
  free(b.data);
  return ok;
}

int main(int argc, char** argv) {
  const char* url = NULL;
  double interval = 0.001, seconds = 10;
  long target = 0;
  int reply_times = 0;
  char referer[2100], centre[1024];
  struct curl_slist* headers = NULL;
  struct buffer reply = {0};
  struct line_log log = {0};
  double* latencies = NULL;
  size_t latency_room = 0;
  size_t empty = 0;
  long rss_start;
  double cpu_start, start, next_start, end, elapsed, cpu;
  CURL* easy;
  int i;

  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--url") == 0 && i + 1 < argc) {
      url = argv[++i];
    } else if (strcmp(argv[i], "--interval-ms") == 0 && i + 1 < argc) {
      interval = atof(argv[++i]) / 1000.0;
    } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (strcmp(argv[i], "--checks") == 0 && i + 1 < argc) {
      target = atol(argv[++i]);
    } else if (strcmp(argv[i], "--reply-times") == 0) {
      reply_times = 1;
    } else {
      fprintf(stderr,
              "usage: kelvaro-floor-loop --url URL [--interval-ms MS] [--seconds S] "
              "[--checks N] [--reply-times]\n");
      return 2;
    }
  }
  if (!url || strlen(url) >= sizeof centre || seconds < 0 || seconds > 86400 || target < 0) {
    fprintf(stderr, "kelvaro-floor-loop: a --url of at most 1023 bytes is needed\n");
    return 2;
  }
  snprintf(centre, sizeof centre, "%s", url);
  {
    char* cut = strstr(centre, "/exchangecenter/");
    if (cut) {
      *cut = 0;
    }
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return 1;
  }
  if (reply_times && !take_reply_times(centre, NULL)) { /* earlier clients' replies */
    fprintf(stderr, "kelvaro-floor-loop: no reply times from %s\n", centre);
    return 1;
  }

  snprintf(referer, sizeof referer, "Referer: %s", url);
  headers = curl_slist_append(headers, "Accept: */*");
  headers = curl_slist_append(headers, referer);
  headers = curl_slist_append(headers, "Accept-Language: zh-cn");
  headers = curl_slist_append(headers, "User-Agent: " USER_AGENT);
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Expect:");
  reply.capacity = MAX_REPLY;
  reply.data = malloc(MAX_REPLY + 1);
  easy = curl_easy_init();
  if (!headers || !reply.data || !easy) {
    return 1;
  }
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, FORM);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, (long)(sizeof FORM - 1));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, ignore);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");

  rss_start = resident_bytes();
  cpu_start = cpu_seconds();
  start = seconds_of(CLOCK_MONOTONIC);
  next_start = start;
  end = start + seconds;
  for (;;) {
    double now = seconds_of(CLOCK_MONOTONIC), replied, after;
    char stock[256], line[400];
    struct timespec wall;
    struct tm local;
    int n;
    if (target > 0 ? (long)log.count >= target : now >= end) {
      break;
    }
    if (next_start > now) {
      double wait = next_start - now;
      struct timespec pause = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
      while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
    }
    now = seconds_of(CLOCK_MONOTONIC);
    next_start = next_start + interval > now - interval ? next_start + interval : now - interval;

    reply.size = 0;
    reply.overflow = 0;
    if (curl_easy_perform(easy) != CURLE_OK) {
      reply.size = 0;
    }
    replied = seconds_of(CLOCK_MONOTONIC);
    reply.data[reply.size] = 0;
    stock_text(reply.data, strlen(reply.data), stock, sizeof stock);
    clock_gettime(CLOCK_REALTIME, &wall);
    localtime_r(&wall.tv_sec, &local);
    n = snprintf(line, sizeof line, "%d-%d-%d %02d:%02d:%02d:%03ld >>> Stock:%s\r\n",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec, wall.tv_nsec / 1000000, stock);
    if (n < 0 || (size_t)n >= sizeof line || !log_line(&log, line, (size_t)n)) {
      return 1;
    }
    empty += stock[0] == 0;
    after = seconds_of(CLOCK_MONOTONIC);
    if (log.count > latency_room) {
      double* grown;
      latency_room = latency_room ? latency_room * 2 : 4096;
      grown = realloc(latencies, latency_room * sizeof *latencies);
      if (!grown) {
        return 1;
      }
      latencies = grown;
    }
    latencies[log.count - 1] = after - replied;
  }
  elapsed = seconds_of(CLOCK_MONOTONIC) - start;
  cpu = cpu_seconds() - cpu_start;

  printf("{\"checks\": %zu, \"seconds\": %.6f, \"rate\": %.3f, \"cpu_per_check_us\": %.3f, ",
         log.count, elapsed, elapsed > 0 ? (double)log.count / elapsed : 0,
         log.count ? cpu * 1e6 / (double)log.count : 0);
  printf("\"latency_p50_us\": %.3f, \"latency_p99_us\": %.3f, \"peak_threads\": 1, ",
         quantile(latencies, log.count, 0.50) * 1e6, quantile(latencies, log.count, 0.99) * 1e6);
  printf("\"rss_start\": %ld, \"rss_end\": %ld, \"log_bytes\": %zu, \"empty_stock\": %zu", rss_start,
         resident_bytes(), log.size, empty);
  if (reply_times) {
    /* Tags count the exchange's inventory requests since it started; ours are the last ones. */
    struct reply_times replies = {0};
    double* micros = malloc((log.count + 1) * sizeof *micros);
    size_t tagged = 0, matched = 0, k;
    if (!micros || !take_reply_times(centre, &replies)) {
      return 1;
    }
    for (k = 0; k < log.count; ++k) {
      const char* text = log.text + log.starts[k];
      size_t n = (k + 1 < log.count ? log.starts[k + 1] : log.size) - log.starts[k];
      static const char mark[] = " >>> Stock:-";
      const char* at = memmem(text, n, mark, sizeof mark - 1);
      unsigned long long tag = 0;
      const char* digit;
      if (!at) {
        continue;
      }
      for (digit = at + sizeof mark - 1; digit < text + n && *digit >= '0' && *digit <= '9';
           ++digit) {
        tag = tag * 10 + (unsigned long long)(*digit - '0');
      }
      if (digit == at + sizeof mark - 1 || digit >= text + n || *digit != '\r') {
        continue;
      }
      ++tagged;
      if (tag >= replies.first && tag - replies.first < replies.count &&
          replies.times[tag - replies.first] != 0) {
        micros[matched++] = (double)(log.arrivals[k] - replies.times[tag - replies.first]) / 1000.0;
      }
    }
    printf(", \"tagged_lines\": %zu, \"matched_lines\": %zu, \"written_to_line_p50_us\": %.3f, "
           "\"written_to_line_p99_us\": %.3f",
           tagged, matched, quantile(micros, matched, 0.50), quantile(micros, matched, 0.99));
    free(replies.times);
    free(micros);
  }
  printf("}\n");

  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  free(reply.data);
  free(log.text);
  free(log.starts);
  free(log.arrivals);
  free(latencies);
  return 0;
}
