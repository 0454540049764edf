# The class test also runs the class example program against a fake
# controller when the examples are built.
if(TARGET class_test AND TARGET class_example)
  target_compile_definitions(class_test PRIVATE ZELTO_CLASS_EXAMPLE_PATH="$<TARGET_FILE:class_example>")
  add_dependencies(class_test class_example)
endif()
