/* Prints the journal entries of one unit as the server reads them:
 * sd_journal_open(SD_JOURNAL_LOCAL_ONLY), a _SYSTEMD_UNIT= match, oldest first.
 * One line per entry: PRIORITY (or "-"), a tab, MESSAGE with bytes below 0x20
 * and above 0x7e escaped (or "-" when the entry has none).
 *   cc -o journal-peek journal-peek.c $(pkg-config --cflags --libs libsystemd)
 *   journal-peek UNIT */
#include <stdio.h>
#include <string.h>
#include <systemd/sd-journal.h>

static void field(sd_journal *j, const char *name, int escape) {
  const void *data;
  size_t len, prefix = strlen(name) + 1;
  if (sd_journal_get_data(j, name, &data, &len) < 0 || len < prefix) {
    fputs("-", stdout);
    return;
  }
  const unsigned char *p = (const unsigned char *)data + prefix;
  for (size_t i = 0; i < len - prefix; i++) {
    if (escape && (p[i] < 0x20 || p[i] > 0x7e || p[i] == '\\'))
      printf("\\x%02x", p[i]);
    else
      putchar(p[i]);
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: journal-peek UNIT\n");
    return 2;
  }
  sd_journal *j;
  int r = sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY);
  if (r < 0) {
    fprintf(stderr, "sd_journal_open: %s\n", strerror(-r));
    return 1;
  }
  char match[512];
  snprintf(match, sizeof match, "_SYSTEMD_UNIT=%s", argv[1]);
  sd_journal_add_match(j, match, 0);
  int n = 0;
  SD_JOURNAL_FOREACH(j) {
    field(j, "PRIORITY", 1);
    putchar('\t');
    field(j, "MESSAGE", 1);
    putchar('\n');
    n++;
  }
  sd_journal_close(j);
  fprintf(stderr, "%d entries\n", n);
  return n > 0 ? 0 : 1;
}
