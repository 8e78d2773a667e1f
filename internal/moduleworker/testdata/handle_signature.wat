;; Exports handle returning i32 instead of i64.
(module
  (memory (export "memory") 1)
  (func (export "input_ptr") (result i32) (i32.const 1024))
  (func (export "handle") (param i32) (result i32) (i32.const 0))
)
