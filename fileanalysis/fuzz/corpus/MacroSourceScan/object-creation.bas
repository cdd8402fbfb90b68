Set a = CreateObject(Chr(87) & "a")
Set b = GetObject new:{72C24DD5-D70A-438B-8A42-98424B88AFB8} x
Set c = CreateObject "x" y
Set d = CreateObject('a')
CreateObject(a + (b) & "c\"d")
