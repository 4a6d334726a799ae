// samplesender: a stand-in for the host's traffic-capturing agent, for the
// demo and the tests. It connects to the agent's sample link (a Unix-domain
// stream socket) and sends query samples as a stream of gob-encoded records,
// the way a capture agent written with Go's standard library does.
//
//	samplesender --socket=PATH [--rate=N] [--count=N] [--seconds=N]
//	samplesender --out=FILE --count=N     (write the stream to a file instead)
//
// Only the Go standard library is used.
package main

import (
	"encoding/gob"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"time"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int64
	CodeStr string
	Message string
}

// QuerySample carries the fields the agent reads, by name.
type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

var statements = []string{
	"select name, tier from customer where customer_id = 42 /* app=web */",
	"update corder set status = 'shipped' where order_id = 9001",
	"select sku, price from product where category = 'books' order by price limit 20",
	"insert into cart_item (customer_id, sku, quantity) values (42, 'B-7', 1)",
}

func sample(i int) QuerySample {
	s := QuerySample{
		Query:        0x9e3779b97f4a7c15 + uint64(i%len(statements)),
		Database:     "commerce",
		User:         "app",
		Origin:       "10.0.0.7:5123",
		Host:         42,
		Ts:           uint32(time.Now().Unix()),
		Latency:      0.0125 + float64(i%7)/1000,
		Text:         []byte(statements[i%len(statements)]),
		ConnectionId: fmt.Sprintf("c-%d", i%5),
	}
	if i%4 == 1 {
		s.Plan = `{"plan":"Route","keyspace":"commerce"}`
		s.FailedRules = []RuleResult{{Id: "r1", Message: "full scan"}}
		s.Internal = map[string][]byte{"k": {0, 255}}
	}
	if i%4 == 2 {
		s.SampleError = "Duplicate entry"
		s.ExplainError = &ExplainError{Code: -1064, CodeStr: "ER_X", Message: "bad"}
	}
	return s
}

func send(w io.Writer, rate, count int, seconds float64) error {
	enc := gob.NewEncoder(w)
	start := time.Now()
	for i := 0; count <= 0 || i < count; i++ {
		if seconds > 0 && time.Since(start).Seconds() >= seconds {
			return nil
		}
		if rate > 0 {
			due := start.Add(time.Duration(float64(i) / float64(rate) * float64(time.Second)))
			if d := time.Until(due); d > 0 {
				time.Sleep(d)
			}
		}
		s := sample(i)
		if err := enc.Encode(&s); err != nil {
			return err
		}
	}
	return nil
}

func main() {
	socket := flag.String("socket", "", "the agent's sample link (a Unix-domain socket path)")
	out := flag.String("out", "", "write the stream to this file instead")
	rate := flag.Int("rate", 10, "samples per second (0: as fast as possible)")
	count := flag.Int("count", 0, "samples to send (0: no limit)")
	seconds := flag.Float64("seconds", 0, "stop after this many seconds (0: no limit)")
	flag.Parse()
	var w io.Writer
	switch {
	case *out != "":
		f, err := os.Create(*out)
		if err != nil {
			fmt.Fprintln(os.Stderr, "samplesender:", err)
			os.Exit(1)
		}
		defer f.Close()
		w = f
	case *socket != "":
		var conn net.Conn
		var err error
		for i := 0; i < 100; i++ {
			if conn, err = net.Dial("unix", *socket); err == nil {
				break
			}
			time.Sleep(100 * time.Millisecond)
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, "samplesender:", err)
			os.Exit(1)
		}
		defer conn.Close()
		w = conn
	default:
		fmt.Fprintln(os.Stderr, "usage: samplesender --socket=PATH | --out=FILE [--rate=N] [--count=N] [--seconds=N]")
		os.Exit(2)
	}
	if err := send(w, *rate, *count, *seconds); err != nil {
		fmt.Fprintln(os.Stderr, "samplesender:", err)
		os.Exit(1)
	}
}
