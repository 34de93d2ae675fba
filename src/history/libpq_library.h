// PostgreSQL's libpq, loaded when a server is first pointed at PostgreSQL.
// Its header is included for the types only; the functions are looked up at
// run time.
#pragma once

#include <libpq-fe.h>

namespace zindle {

struct LibpqLibrary {
  decltype(&PQconnectdbParams) connectdbParams = nullptr;
  decltype(&PQstatus) status = nullptr;
  decltype(&PQerrorMessage) errorMessage = nullptr;
  decltype(&PQfinish) finish = nullptr;
  decltype(&PQexec) exec = nullptr;
  decltype(&PQexecParams) execParams = nullptr;
  decltype(&PQresultStatus) resultStatus = nullptr;
  decltype(&PQresultErrorMessage) resultErrorMessage = nullptr;
  decltype(&PQresultErrorField) resultErrorField = nullptr;
  decltype(&PQclear) clear = nullptr;
  decltype(&PQgetvalue) getvalue = nullptr;
  decltype(&PQgetlength) getlength = nullptr;
  decltype(&PQntuples) ntuples = nullptr;
  decltype(&PQcmdTuples) cmdTuples = nullptr;
  decltype(&PQconninfoParse) conninfoParse = nullptr;
  decltype(&PQconninfoFree) conninfoFree = nullptr;
  decltype(&PQfreemem) freemem = nullptr;
};

// libpq brings Kerberos, LDAP and GnuTLS with it, several MiB of resident
// memory, which a server keeping its matches in SQLite (the default) or
// none never needs: it is loaded at the first call, once, and never
// unloaded. Null when it cannot be had.
const LibpqLibrary* libpqLibrary();

}  // namespace zindle
