import type { Messages } from "./en";

export const ptBr = {
  campaign: {
    selectCampaign: "Selecione uma campanha",
    loadFailed:
      "Não foi possível carregar suas campanhas. Abra a lista de novo para tentar outra vez.",
  },
  login: {
    title: "Recorder",
    description: "Grave e transcreva suas sessões de RPG. Conecte sua conta Ravlin para começar.",
    connectButton: "Conectar com Ravlin",
    openingBrowser: "Abrindo o navegador...",
    helpText: "Isso abrirá seu navegador para autenticação.",
    helpTextRedirect: "Você será redirecionado de volta automaticamente.",
    unsolicitedLink:
      "Chegou um link de login que este aplicativo não pediu, então ele foi ignorado. Pressione o botão para entrar.",
    signInRefused:
      "O login não foi concluído: o link foi recusado ou já foi usado. Pressione o botão para tentar de novo.",
    signedInLink:
      "Chegou um link de login enquanto {email} está conectado, então ele foi ignorado. Para usar outra conta, desconecte primeiro em Configurações.",
    signedInLinkNoEmail:
      "Chegou um link de login enquanto uma conta está conectada, então ele foi ignorado. Para usar outra conta, desconecte primeiro em Configurações.",
    signedInLinkSetup:
      "Chegou um link de login enquanto {email} está conectado, então ele foi ignorado. Quando terminar a configuração inicial, você poderá se desconectar em Configurações para usar outra conta.",
    signedInLinkSetupNoEmail:
      "Chegou um link de login enquanto uma conta está conectada, então ele foi ignorado. Quando terminar a configuração inicial, você poderá se desconectar em Configurações para usar outra conta.",
    dismissNotice: "Dispensar",
  },
  main: {
    audioLevels: "Níveis de Áudio",
    microphone: "Microfone",
    systemAudio: "Áudio do Sistema",
    sessions: "Sessões",
    systemAudioUnavailable: "Áudio do sistema indisponível",
    systemAudioHint: "A captura de áudio do sistema requer macOS 14.2 ou posterior.",
    systemAudioNoDataHint:
      "A permissão de áudio do sistema foi concedida, mas nenhum dado de áudio está chegando. Reinicie o app para ativar a captura de áudio do sistema.",
    systemAudioSilentHint:
      "O áudio do sistema está ativo, mas só produz silêncio. Verifique a permissão de Gravação de Tela em Ajustes do Sistema → Privacidade e Segurança e reinicie o app. Desenvolvedores: façam uma build de depuração com os entitlements de áudio aplicados para testar a captura de áudio do sistema.",
    testAudio: "Testar áudio",
    stopTest: "Parar teste",
    selectCampaignToRecord: "Selecione uma campanha para começar a gravar",
  },
  settings: {
    title: "Configurações",
    account: "Conta",
    audioProcessing: "Processamento de Áudio",
    noiseSuppression: "Supressão de Ruído",
    noiseSuppressionDesc: "Reduz o ruído de fundo",
    voiceIsolation: "Isolamento de Voz",
    voiceIsolationDesc: "Prioriza vozes humanas",
    musicSuppressionBeta: "Supressão de Música (Beta)",
    musicSuppressionDesc: "Filtra a música de fundo",
    suppressionLevel: "Nível de Supressão",
    volumeMix: "Mixagem de Volume",
    micVolume: "Volume do Microfone",
    systemVolume: "Volume do Sistema",
    upload: "Upload",
    autoUploadDesc: "Enviar automaticamente quando pronto",
    chunkDuration: "Duração do Chunk",
    keepLocalBackupDesc: "Manter backup local (24h)",
    connectedAs: "Conectado como: {email}",
    connected: "Conectado",
    language: "Idioma",
    resetSetup: "Refazer Configuração Inicial",
    disconnect: "Desconectar",
    duration5m: "5 minutos",
    duration10m: "10 minutos",
    duration15m: "15 minutos",
  },
  recording: {
    idle: "Pronto para gravar",
    recording: "Gravando",
    paused: "Pausado",
    stopping: "Parando...",
    problem: "problema detectado",
    problemAlert:
      "Algo deu errado durante a gravação: parte do áudio pode estar faltando. Pare a gravação para manter o que foi capturado.",
    microphoneLost:
      "O microfone foi perdido. A gravação continua com o áudio do sistema e retoma o microfone assim que ele voltar.",
    systemAudioLost:
      "O áudio do sistema foi perdido. A gravação continua com o microfone e retoma o áudio do sistema assim que ele voltar.",
  },
  session: {
    recording: "Gravando...",
    uploading: "Enviando...",
    completed: "Enviado",
    failed: "Falha no envio",
    retryFailed: "Tentar novamente",
    namePlaceholder: "Nome da sessão",
    deleteLocal: "Excluir do gravador",
    rename: "Renomear",
    openInRavlin: "Abrir no Ravlin",
  },
  devices: { defaultMicrophone: "Microfone Padrão", defaultSuffix: "(Padrão)" },
  setup: {
    title: "Bem-vindo ao Ravlin Recorder",
    subtitle: "Vamos configurar seu áudio antes de você começar a gravar.",
    stepOf: "Passo {current} de {total}",
    next: "Próximo",
    done: "Começar a Gravar",
    micPermission: {
      title: "Permissão do Microfone",
      description: "Precisamos de acesso ao seu microfone para gravar áudio.",
      requesting: "Solicitando permissão...",
      granted: "Acesso ao microfone concedido!",
      denied:
        "Acesso ao microfone negado. Permita o acesso em Ajustes do Sistema > Privacidade e Segurança > Microfone.",
      action: "Permitir Microfone",
    },
    deviceSelection: {
      title: "Selecione Seu Microfone",
      description: "Escolha qual microfone você quer usar para gravar.",
    },
    systemAudio: {
      title: "Captura de Áudio do Sistema",
      description: "Capture sons e músicas do jogo junto com o seu microfone.",
      available: "A captura de áudio do sistema está disponível!",
      unavailable: "A permissão de Captura de Áudio é necessária.",
      howTo: "Uma janela do sistema pedirá a permissão de Captura de Áudio. Se ela não aparecer:",
      step1: "Abra os Ajustes do Sistema",
      step2: "Vá em Privacidade e Segurança → Gravação de Áudio",
      step3: "Encontre o Ravlin Recorder na lista",
      step4: "Ative a chave e reinicie o app",
      restartNote: "Talvez seja preciso reiniciar o app depois de conceder a permissão.",
      requestPermission: "Conceder Permissão",
      checking: "Verificando...",
      optional: "Este passo é opcional — você ainda pode gravar só com o microfone.",
      skipLabel: "Continuar sem áudio do sistema",
      silentHint:
        "Nenhum áudio do sistema detectado agora. Se o áudio do sistema não for capturado durante a gravação, tente remover e adicionar o app novamente em Ajustes do Sistema → Privacidade e Segurança → Gravação de Áudio do Sistema.",
    },
    alert: {
      micRevoked:
        "A permissão do microfone foi revogada. Reative-a nos Ajustes do Sistema para continuar gravando.",
      deviceMissing:
        "O microfone selecionado não está mais disponível. Selecione outro dispositivo.",
      systemAudioDenied:
        "A captura de áudio do sistema não está disponível. Conceda a permissão de Captura de Áudio em Ajustes do Sistema → Privacidade e Segurança.",
      dismiss: "Dispensar",
    },
  },
  update: {
    ready: "A versão {version} do Recorder está pronta.",
    readyAfterRecording:
      "A versão {version} está pronta. Ela será instalada quando você terminar de gravar.",
    restart: "Reiniciar e atualizar",
  },
} satisfies Messages;
