// Package jsonl writes JSON values as single lines, safely from many goroutines.
package jsonl

import (
	"bufio"
	"encoding/json"
	"io"
	"sync"
)

// Writer writes each value as one line of JSON and flushes it at once.
type Writer struct {
	mu  sync.Mutex
	w   *bufio.Writer
	err error
}

// NewWriter returns a Writer on w.
func NewWriter(w io.Writer) *Writer { return &Writer{w: bufio.NewWriter(w)} }

// Write encodes v and writes it as one line. After the first failed write every later write
// fails with the same error.
func (w *Writer) Write(v any) error {
	line, err := json.Marshal(v)
	if err != nil {
		return err
	}
	w.mu.Lock()
	defer w.mu.Unlock()
	if w.err != nil {
		return w.err
	}
	line = append(line, '\n')
	if _, err := w.w.Write(line); err != nil {
		w.err = err
		return err
	}
	w.err = w.w.Flush()
	return w.err
}

// Emit writes v and ignores the error; it makes a Writer usable as an event sink.
func (w *Writer) Emit(v any) { _ = w.Write(v) }
