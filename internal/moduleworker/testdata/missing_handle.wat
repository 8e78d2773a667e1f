;; Lacks the handle export.
(module
  (memory (export "memory") 1)
  (func (export "input_ptr") (result i32) (i32.const 1024))
)
