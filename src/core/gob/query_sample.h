// Reads the capture agent's stream of query samples.
//
// Each value in the stream is one sample record; its fields are matched by
// name onto `api_client::QuerySample` (fields the sender did not send stay
// empty, fields this side does not know are skipped unread). `Plan` is an
// interface value on the sender's side: a string plan becomes a JSON string,
// a nil or any other concrete value leaves `Plan` absent. A field sent with a
// type this side cannot hold ends the stream with Go's "wrong type" error.
//
// Limits and failure behaviour are those of `gob::Decoder`; the first error
// is sticky. One reader per connection, used by one thread.
#pragma once

#include "api-client/records.h"
#include "base/error.h"
#include "core/gob/gob.h"

namespace tq::gob {

class QuerySampleDecoder {
 public:
  explicit QuerySampleDecoder(Source& source, Limits limits = {});

  // The next sample; ErrEOF() when the stream ends between records.
  Result<api_client::QuerySample> Next();

 private:
  Decoder dec_;
  Error err_;
};

}  // namespace tq::gob
