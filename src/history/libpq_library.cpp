/*
 * Opens libpq at run time and fills one table of function pointers, which callers share through a
 * const pointer or find null.
 */
#include "history/libpq_library.h"

#include "base/loaded_symbol.h"

namespace zindle {

const LibpqLibrary* libpqLibrary() {
  // The initialiser of a local static runs once, even with threads calling together. A null result
  // is remembered too, so a failed load is not tried again.
  static const LibpqLibrary* const loaded = []() -> const LibpqLibrary* {
    void* library = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    // Static, so that the pointer returned below outlives the lambda.
    static LibpqLibrary pq;
    // The chain stops at the first lookup that fails, and a table filled only in part is then
    // withheld by returning null.
    const bool found = findSymbol(library, "PQconnectdbParams", pq.connectdbParams) &&
                       findSymbol(library, "PQstatus", pq.status) &&
                       findSymbol(library, "PQerrorMessage", pq.errorMessage) &&
                       findSymbol(library, "PQfinish", pq.finish) && findSymbol(library, "PQexec", pq.exec) &&
                       findSymbol(library, "PQexecParams", pq.execParams) &&
                       findSymbol(library, "PQresultStatus", pq.resultStatus) &&
                       findSymbol(library, "PQresultErrorMessage", pq.resultErrorMessage) &&
                       findSymbol(library, "PQresultErrorField", pq.resultErrorField) &&
                       findSymbol(library, "PQclear", pq.clear) && findSymbol(library, "PQgetvalue", pq.getvalue) &&
                       findSymbol(library, "PQgetlength", pq.getlength) &&
                       findSymbol(library, "PQntuples", pq.ntuples) &&
                       findSymbol(library, "PQcmdTuples", pq.cmdTuples) &&
                       findSymbol(library, "PQconninfoParse", pq.conninfoParse) &&
                       findSymbol(library, "PQconninfoFree", pq.conninfoFree) &&
                       findSymbol(library, "PQfreemem", pq.freemem);
    return found ? &pq : nullptr;
  }();
  return loaded;
}

}  // namespace zindle
