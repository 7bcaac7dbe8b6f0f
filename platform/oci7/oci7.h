/*
 * oci7.h: Korvane's version-7 style database call interface.
 *
 * The historian speaks to its database through these calls: log on, open a cursor, parse, describe,
 * define and bind buffers, execute with arrays of rows, fetch arrays of rows, commit, roll back,
 * close, log off and read error texts. Behind them sits one of two backends, chosen by the connect
 * text of the logon:
 *
 *   user/password@connect        the logon text (olog's first argument, or the three parts apart)
 *
 *   connect                      backend
 *   ---------------------------  ------------------------------------------------------------------
 *   /path/file.db, file.db       SQLite file (the embedded default); created when missing, in an
 *   sqlite:/path/file.db         existing directory
 *   pg:<libpq conninfo>          PostgreSQL, e.g. pg:host=/run/kv dbname=hist
 *   postgresql://..., postgres://...   PostgreSQL, libpq URI
 *
 * The user and password of the logon text go to PostgreSQL as its user and password (they override
 * those of the conninfo); SQLite has no users: access to a SQLite file is the file's permissions.
 * A password is never written into an error text of this layer.
 *
 * Every call returns the return code it leaves in the data area's rc field: 0 for success, else an
 * Oracle error number (OCI_E_...). Texts for the codes come from oerhms, with the backend's own
 * message in parentheses when the code is the last one seen on the logon.
 *
 * Transactions: a transaction begins with the first statement that changes data and lasts until
 * ocom or orol; DDL (CREATE, DROP, ALTER, ...) commits before it runs and runs on its own, as on
 * Oracle; ologof commits. A failed statement or array row is rolled back alone: earlier rows and
 * statements of the transaction stay. Open query cursors survive commits and rollbacks, except that
 * on PostgreSQL a rollback that undoes changes also ends the cursors opened in that transaction.
 *
 * A lock that another program or session holds is waited for briefly (20 ms on SQLite, 100 ms on
 * PostgreSQL); then the call gives OCI_E_BUSY (-3123) and leaves the transaction as it was, so that
 * the statement can simply be run again.
 *
 * PostgreSQL: a query opened while the logon has no changes pending runs in a transaction of its
 * own that ends at once (the server keeps the result for the cursor), so that logons that only read
 * never hold a transaction open.
 *
 * SQLite: a query holds a read of the file until its last row has been fetched (the layer looks
 * one row ahead, so a lookup of one row ends with it), it is executed again or it is closed; a
 * query left half fetched keeps the write-ahead log from being restarted.
 *
 * SQLite: all logons of a process on one database file share one connection (WAL mode), so that
 * the historian's several logons never block each other; they therefore also share one
 * transaction: ocom on any logon that changed data commits the changes of all of them, and orol on
 * such a logon rolls all of them back; a logon that changed nothing commits or rolls back nothing.
 * Readers on the shared connection see the uncommitted changes of the writers.
 *
 * Calls are serialised process-wide; a logon and its cursors belong to one thread at a time.
 */
#ifndef KV_OCI7_H
#define KV_OCI7_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Logon and cursor data areas: 64 bytes each, zero-filled by the caller before first use. */
#define OCI7_DATA_AREA_FIELDS                                                              \
  int16_t v2rc;   /*  0: the return code again (older numbering, kept equal to rc) */      \
  uint16_t ft;    /*  2: kind of the parsed statement (OCI_FT_...) */                      \
  uint32_t rpc;   /*  4: rows processed: changed by the last execute, or fetched so far */ \
  uint16_t peo;   /*  8: parse error offset in the SQL text (0 when unknown) */            \
  uint8_t fc;     /* 10: the last call made on the area (OCI_FC_...) */                    \
  uint8_t fill1;  /* 11 */                                                                 \
  int16_t rc;     /* 12: return code of the last call */                                   \
  uint8_t wrn;    /* 14: warning flags (not used) */                                       \
  uint8_t fill2;  /* 15 */                                                                 \
  uint32_t ose;   /* 16: the backend's own error number of the last failure */             \
  uint32_t magic; /* 20: OCI_MAGIC_LDA or OCI_MAGIC_CDA while in use */                    \
  uint64_t hnd;   /* 24: the layer's handle of the logon or cursor */                      \
  uint8_t rsv[32] /* 32 to 63: reserved */

typedef struct OCI_LDA {
  OCI7_DATA_AREA_FIELDS;
} OCI_LDA;
typedef struct OCI_CDA {
  OCI7_DATA_AREA_FIELDS;
} OCI_CDA;

#define OCI_MAGIC_LDA 0x4C4F4737u /* "7GOL" */
#define OCI_MAGIC_CDA 0x43534737u /* "7GSC" */

/* Host data area that olog accepts (its contents are not used). */
#define OCI_HDA_SIZE 256

/* External data types of defines and binds; the same numbers describe database types in odescr. */
enum {
  OCI_VARCHAR2 = 1, /* text of the given length, no terminator; database type VARCHAR2 */
  OCI_NUMBER = 2,   /* database type NUMBER (all numeric columns); not a buffer type here */
  OCI_INTEGER = 3,  /* signed integer of 1, 2, 4 or 8 bytes */
  OCI_FLOAT = 4,    /* float (4) or double (8) */
  OCI_STRING = 5,   /* zero-terminated text */
  OCI_LONG = 8,     /* long text, no terminator; database type LONG */
  OCI_DATE = 12,    /* 7-byte date: century+100, year+100, month, day, hour+1, minute+1, second+1 */
  OCI_RAW = 23,     /* bytes; database type RAW */
  OCI_LONGRAW = 24, /* database type LONG RAW */
  OCI_UNSIGNED = 68, /* unsigned integer of 1, 2 or 4 bytes */
  OCI_CHAR = 96,     /* text padded with blanks to the buffer length; database type CHAR */
  OCI_CHARZ = 97     /* blank-padded text with a terminator */
};

/* Statement kinds left in ft by oparse (this layer's own numbering). */
enum {
  OCI_FT_OTHER = 0,
  OCI_FT_SELECT = 4,
  OCI_FT_INSERT = 3,
  OCI_FT_UPDATE = 5,
  OCI_FT_DELETE = 9,
  OCI_FT_DDL = 1,
  OCI_FT_COMMIT = 54,
  OCI_FT_ROLLBACK = 55
};

/* Call codes left in fc. */
enum {
  OCI_FC_OLOG = 1,
  OCI_FC_OLOGOF,
  OCI_FC_OOPEN,
  OCI_FC_OPARSE,
  OCI_FC_ODESCR,
  OCI_FC_ODESSP,
  OCI_FC_ODEFIN,
  OCI_FC_OBNDRN,
  OCI_FC_OBNDRA,
  OCI_FC_OEXEC,
  OCI_FC_OEXN,
  OCI_FC_OFETCH,
  OCI_FC_OFEN,
  OCI_FC_OCOM,
  OCI_FC_OROL,
  OCI_FC_OCLOSE
};

/* Return codes the historian tests, and the others this layer gives. */
enum {
  OCI_OK = 0,
  OCI_E_UNIQUE = 1,          /* unique constraint violated */
  OCI_E_DEADLOCK = 60,       /* deadlock detected while waiting for a resource */
  OCI_E_INUSE = 54,          /* resource busy (a table in use by an open cursor) */
  OCI_E_INVALID_SQL = 900,   /* invalid SQL statement (syntax; PL/SQL other than calls refused) */
  OCI_E_NOCOLUMN = 904,      /* invalid column name */
  OCI_E_BADCHAR = 911,       /* invalid character (a ';' or '?' in the text) */
  OCI_E_TOOMANYVALUES = 913, /* too many values */
  OCI_E_AMBIGUOUS = 918,     /* column ambiguously defined */
  OCI_E_DATATYPES = 932,     /* inconsistent datatypes */
  OCI_E_NOTABLE = 942,       /* table or view does not exist */
  OCI_E_FEWVALUES = 947,     /* not enough values */
  OCI_E_EXISTS = 955,        /* name is already used by an existing object */
  OCI_E_DUPCOLUMN = 957,     /* duplicate column name */
  OCI_E_BADCURSOR = 1001,    /* invalid cursor */
  OCI_E_SEQUENCE = 1002,     /* fetch out of sequence */
  OCI_E_NOSELECT = 1007,     /* variable not in select list (describe or define past the end) */
  OCI_E_NOTBOUND = 1008,     /* not all variables bound */
  OCI_E_NOTLOGGEDON = 1012,  /* not logged on */
  OCI_E_LOGON = 1017,        /* invalid username/password; logon denied */
  OCI_E_PRIVILEGES = 1031,   /* insufficient privileges */
  OCI_E_BADBIND = 1036,      /* illegal variable name/number */
  OCI_E_CANCEL = 1013,       /* user requested cancel of current operation */
  OCI_E_NOTNULL = 1400,      /* cannot insert NULL */
  OCI_E_TOOLARGE = 1401,     /* inserted value too large for column */
  OCI_E_NODATA = 1403,       /* no data found: end of fetch, or UPDATE/DELETE touched no row */
  OCI_E_NULLFETCH = 1405,    /* fetched column value is NULL (no indicator given) */
  OCI_E_TRUNCATED = 1406,    /* fetched column value was truncated */
  OCI_E_NOINDEX = 1418,      /* specified index does not exist */
  OCI_E_NUMOVERFLOW = 1426,  /* numeric overflow */
  OCI_E_PRECISION = 1438,    /* value larger than specified precision allowed for this column */
  OCI_E_INTOVERFLOW = 1455,  /* converting column overflows integer datatype */
  OCI_E_CONVERSION = 1460,   /* unimplemented or unreasonable conversion requested */
  OCI_E_DIVZERO = 1476,      /* divisor is equal to zero */
  OCI_E_NUMBER = 1722,       /* invalid number */
  OCI_E_QUOTE = 1756,        /* quoted string not properly terminated */
  OCI_E_DQUOTE = 1740,       /* missing double quote in identifier */
  OCI_E_YEAR = 1841,         /* year out of range */
  OCI_E_DATEFORMAT = 1861,   /* literal does not match format string (not a valid date) */
  OCI_E_CHECK = 2290,        /* check constraint violated */
  OCI_E_PARENTKEY = 2291,    /* integrity constraint violated - parent key not found */
  OCI_E_CHILDROWS = 2292,    /* integrity constraint violated - child record found */
  OCI_E_NOTFOUND = 4043,     /* object does not exist (odessp: no such procedure) */
  OCI_E_SPACE = 1653,        /* unable to extend (disk full) */
  OCI_E_MEMORY = 4030,       /* out of memory */
  OCI_E_SERIALIZE = 8177,    /* cannot serialize access for this transaction */
  OCI_E_NOITER = 24333,      /* bad iteration count or row offset for oexn */
  OCI_E_BADCONNECT = 12154,  /* could not resolve the connect text */
  OCI_E_NOSERVER = 12541,    /* no server answers at the connect text */
  OCI_E_INTERNAL = 600,      /* unexpected backend failure (text gives the backend's message) */
  OCI_E_BUSY = -3123,        /* the database is busy (locked by another process); try again */
  OCI_E_LOST = -3114         /* the connection is lost (or the database file moved); log on again */
};

/* Unique-index catalogue: a SELECT whose FROM names one of these views is answered by the layer
 * from the backend's own index lists (SQLite index lists, PostgreSQL pg_index):
 *   ALL_INDEXES, USER_INDEXES:          OWNER, INDEX_NAME, TABLE_OWNER, TABLE_NAME, TABLE_TYPE,
 *                                       UNIQUENESS ('UNIQUE' or 'NONUNIQUE')
 *   ALL_IND_COLUMNS, USER_IND_COLUMNS:  INDEX_OWNER, INDEX_NAME, TABLE_OWNER, TABLE_NAME,
 *                                       COLUMN_NAME, COLUMN_POSITION, COLUMN_LENGTH
 * Form: SELECT <columns> FROM <view> [alias] [WHERE <column> = <:placeholder or literal> [AND ...]]
 * [ORDER BY <column> [ASC|DESC], ...]. Names are upper case; the owner is the schema ("MAIN" on
 * SQLite, e.g. "PUBLIC" on PostgreSQL). */

int olog(OCI_LDA *lda, unsigned char *hda, const char *uid, int uidl, const char *pswd, int pswdl,
         const char *conn, int connl, unsigned mode);
int ologof(OCI_LDA *lda);
int oopen(OCI_CDA *cda, OCI_LDA *lda, const char *dbn, int dbnl, int arsize, const char *uid,
          int uidl);
int oparse(OCI_CDA *cda, const char *sqlstm, long sqllen, int defflg, unsigned long lngflg);
int odescr(OCI_CDA *cda, int pos, int *dbsize, short *dbtype, char *cbuf, int *cbufl, int *dsize,
           short *prec, short *scale, short *nullok);
/* Stored procedures and functions (PostgreSQL only; SQLite has none and refuses with 900 and
 * 4043): a PL/SQL block parses only in the two call forms "begin NAME(args); end;" (a procedure)
 * and "begin :V1 := NAME(args); end;" (a function's value into :V1), NAME being [schema.]name
 * and each argument a placeholder or a literal. Placeholders are bound with obndra by name; one
 * oexec runs the call and writes the out and in/out values back into their bound buffers (with
 * indicators and lengths as a fetch gives them). A name of several definitions takes the one
 * whose argument count matches the call; two that match are an error (6550).
 * odessp: *arrsiz gives the room of the arrays and returns the number of entries, one per argument
 * of every definition of the name (a function's value at position 0; overload 0 for a name of one
 * definition, else 1, 2, ...; mode 0 in, 1 out, 2 in/out); each non-null argnam[i] points to 31
 * bytes and gets at most 30 characters of the name. More arguments than room: 6550. */
int odessp(OCI_LDA *lda, const char *objnam, size_t onlen, unsigned char *rsv1, size_t rsv1ln,
           unsigned char *rsv2, size_t rsv2ln, unsigned short *ovrld, unsigned short *pos,
           unsigned short *level, char **argnam, unsigned short *arnlen, unsigned short *dtype,
           unsigned char *defsup, unsigned char *mode, unsigned int *dtsiz, short *prec,
           short *scale, unsigned char *radix, unsigned int *spare, unsigned int *arrsiz);
int odefin(OCI_CDA *cda, int pos, void *buf, int bufl, int ftype, int scale, short *indp,
           const char *fmt, int fmtl, int fmtt, unsigned short *rlen, unsigned short *rcode);
int obndrn(OCI_CDA *cda, int sqlvn, void *progv, int progvl, int ftype, int scale, short *indp,
           const char *fmt, int fmtl, int fmtt);
int obndra(OCI_CDA *cda, const char *sqlvar, int sqlvl, void *progv, int progvl, int ftype,
           int scale, short *indp, unsigned short *alen, unsigned short *arcode,
           unsigned int maxsiz, unsigned int *cursiz, const char *fmt, int fmtl, int fmtt);
int oexec(OCI_CDA *cda);
int oexn(OCI_CDA *cda, int iters, int rowoff);
int ofetch(OCI_CDA *cda);
int ofen(OCI_CDA *cda, int nrows);
int ocom(OCI_LDA *lda);
int orol(OCI_LDA *lda);
int oclose(OCI_CDA *cda);
int oerhms(OCI_LDA *lda, short rcode, char *buf, int bufsiz);

#ifdef __cplusplus
}
static_assert(sizeof(OCI_LDA) == 64, "logon data area is 64 bytes");
static_assert(sizeof(OCI_CDA) == 64, "cursor data area is 64 bytes");
#else
_Static_assert(sizeof(OCI_LDA) == 64, "logon data area is 64 bytes");
_Static_assert(sizeof(OCI_CDA) == 64, "cursor data area is 64 bytes");
#endif

#endif
